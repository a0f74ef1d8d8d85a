#include "reference_backend.hpp"
int main() { return 0; }
