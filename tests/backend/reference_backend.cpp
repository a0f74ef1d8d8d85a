#include "reference_backend.hpp"
