#pragma once
// The paths of this checkout and build tree a test names (TAVRIN_BIN_DIR,
// TAVRIN_SOURCE_DIR and those its CMakeLists adds with tavrin_test_paths),
// each a macro that reads them from a file generated into the build tree.
// Keeping them off the compile line lets one compiler cache serve every
// checkout. Included into each test's every unit by the build.

extern "C" const char* tavrin_build_path(const char* name);
