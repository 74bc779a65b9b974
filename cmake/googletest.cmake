# Where the tests' GoogleTest comes from, decided before BUILD_TESTING is:
# an installed package first (GTestConfig.cmake: Debian's libgtest-dev,
# vcpkg, Conan, GTest_DIR), else GoogleTest's sources (Debian's googletest
# package puts them in /usr/src/googletest), built by tests/CMakeLists.txt
# with the project's compiler. A cross build takes only a package built for
# its target (the toolchain's CMAKE_FIND_ROOT_PATH), never the build
# machine's.
#
# A ThreadSanitizer build takes the sources first: it instruments every
# target, GoogleTest included, and sees a race only when both sides of it
# are instrumented.
#
# Sets quorvel_gtest to "package", "sources" or "" (neither found) and
# QUORVEL_GTEST_SOURCE to the sources' folder.
set(QUORVEL_GTEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built when no installed GoogleTest package is taken")
set(quorvel_gtest "")
if(QUORVEL_TSAN AND EXISTS ${QUORVEL_GTEST_SOURCE}/CMakeLists.txt)
  set(quorvel_gtest sources)
else()
  find_package(GTest CONFIG QUIET)
  if(GTest_FOUND)
    set(quorvel_gtest package)
  elseif(EXISTS ${QUORVEL_GTEST_SOURCE}/CMakeLists.txt)
    set(quorvel_gtest sources)
  endif()
endif()
string(CONCAT quorvel_gtest_missing
    "GoogleTest not found: neither an installed package (GTestConfig.cmake, or set GTest_DIR "
    "to its folder) nor its sources in ${QUORVEL_GTEST_SOURCE} (QUORVEL_GTEST_SOURCE names "
    "another folder); on Debian: apt-get install googletest")
