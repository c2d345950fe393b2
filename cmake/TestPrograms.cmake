# How the tests start the project's own programs. In a cross build the build machine's kernel cannot
# execute the target's binaries, so each program a test starts gets a small script beside the build
# that runs it under the emulator (the pid stays the program's, as the script execs).
#   radar_test_program(VAR TARGET): VAR is the path by which a test starts TARGET.
function(radar_test_program var target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(script "${PROJECT_BINARY_DIR}/emulated/${target}")
  get_property(done GLOBAL PROPERTY radar_test_program_${target})
  if(NOT done)
    set(command "")
    foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
      string(APPEND command "'${word}' ")
    endforeach()
    file(GENERATE OUTPUT "${script}"
      CONTENT "#!/bin/sh\nexec ${command}'$<TARGET_FILE:${target}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
        WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY radar_test_program_${target} TRUE)
  endif()
  set(${var} "${script}" PARENT_SCOPE)
endfunction()
