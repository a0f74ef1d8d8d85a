#include "desktop_client/platform/fake/fake_facilities.hpp"
