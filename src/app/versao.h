// The version banner: four lines, printed for --version and logged at start.
#pragma once

#include <string>
#include <vector>

namespace tovra::app {

std::vector<std::string> banner_versao();

}  // namespace tovra::app
