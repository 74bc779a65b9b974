# The release package preset's CPack configuration (`cpack --preset
# release`): the one the release configure wrote into its build folder,
# where CPack runs once that folder exists. Before the release build it
# stops with what to run first, where CPack alone would only say that no
# project name is set.
file(REAL_PATH "." build)
set(first "run `cmake --workflow --preset release` (configure, build and pack), or "
          "`cmake --preset release && cmake --build --preset release`, before `cpack --preset release`")
string(CONCAT first ${first})
if(NOT EXISTS "${build}/CPackConfig.cmake")
  message(FATAL_ERROR "The release preset's build folder (build/release) is not configured: ${first}.")
elseif(NOT EXISTS "${build}/quorvel-daemon.exe")
  message(FATAL_ERROR "Nothing built in ${build} to pack: ${first}.")
endif()
include("${build}/CPackConfig.cmake")
