// Test-only replacement of build settings. Production programs never link this.
#pragma once

#include <string>

#include "build_settings.h"

namespace test_settings {

void set(build_settings::Setting setting, const std::string& value);
void clear();

}  // namespace test_settings
