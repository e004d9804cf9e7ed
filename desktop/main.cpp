// tavro: the application. This build has no window yet, so it always runs
// the window-less program ("--headless" is accepted and implied).

#include <string>
#include <vector>

#include "desktop/headless.hpp"

int main(int argc, char** argv) { return tavro::run_headless(std::vector<std::string>(argv, argv + argc)); }
