# The product build with pugixml's source compiled into the agent
# (KIV_PUGIXML_SOURCE): the agent must link the archive built from that
# source and no pugixml the SDK also has, and a wrong directory or a
# contradictory request must stop the configure with a message naming it.
# Only the configure runs (the link line is written then): the stand-in
# source tree holds the real headers and an empty pugixml.cpp.
#   cmake -DSRC=<source> -DWORK=<scratch dir> -P pugixml_source.cmake
cmake_minimum_required(VERSION 3.18)
file(REMOVE_RECURSE ${WORK})
find_file(header pugixml.hpp PATHS /usr/include NO_DEFAULT_PATH REQUIRED)
get_filename_component(incdir ${header} DIRECTORY)
# A release's layout (top directory, sources in src/) and a bare one.
set(release ${WORK}/pugixml-1.13)
file(COPY ${incdir}/pugixml.hpp ${incdir}/pugiconfig.hpp DESTINATION ${release}/src)
file(WRITE ${release}/src/pugixml.cpp "")
file(WRITE ${release}/CMakeLists.txt "")
set(bare ${WORK}/bare)
file(COPY ${incdir}/pugixml.hpp ${incdir}/pugiconfig.hpp DESTINATION ${bare})
file(WRITE ${bare}/pugixml.cpp "")
set(headers_only ${WORK}/headers-only)
file(COPY ${incdir}/pugixml.hpp ${incdir}/pugiconfig.hpp DESTINATION ${headers_only})

# name | KIV_PUGIXML_SOURCE | KIV_SHARED_PUGIXML | what the configure must print (empty: it must succeed)
set(cases
  "release|${release}|OFF|"
  "bare|${bare}|OFF|"
  "headers-only|${headers_only}|OFF|holds no pugixml.cpp"
  "missing|${WORK}/nowhere|OFF|holds no pugixml.cpp"
  "with-shared|${bare}|ON|cannot be combined with KIV_SHARED_PUGIXML")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 dir)
  list(GET c 2 shared)
  list(LENGTH c n)
  set(fails "")
  if(n GREATER 3)
    list(GET c 3 fails)
  endif()
  set(tree ${WORK}/tree-${name})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -G "Unix Makefiles" -S ${SRC} -B ${tree} -DKIV_LAB=OFF -DBUILD_TESTING=OFF
            -DKIV_PUGIXML_SOURCE=${dir} -DKIV_SHARED_PUGIXML=${shared}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(fails)
    string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}") # CMake wraps its messages
    if(NOT rc)
      message(FATAL_ERROR "${name}: the configure succeeded, it should have failed with \"${fails}\"")
    endif()
    string(FIND "${out}" "${fails}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: the configure failed without saying \"${fails}\":\n${out}")
    endif()
    message(STATUS "ok   ${name}: refused (${fails})")
    continue()
  endif()
  if(rc)
    message(FATAL_ERROR "${name}: configure failed:\n${out}")
  endif()
  file(READ ${tree}/src/agent/CMakeFiles/kivagent.dir/link.txt line)
  string(FIND "${line}" "libkiv_pugixml_source.a" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: the agent is not linked with the pugixml compiled from ${dir}:\n${line}")
  endif()
  if(line MATCHES "libpugixml|-lpugixml")
    message(FATAL_ERROR "${name}: the agent also links the SDK's pugixml:\n${line}")
  endif()
  # The agent's sources must see the given tree's header, not the SDK's.
  file(GLOB_RECURSE flags ${tree}/src/proto/CMakeFiles/kiv_proto.dir/flags.make)
  file(READ ${flags} f)
  string(FIND "${f}" "${dir}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: the agent's sources do not include ${dir}'s header:\n${f}")
  endif()
  message(STATUS "ok   ${name}: linked with the pugixml compiled from its source")
endforeach()
file(REMOVE_RECURSE ${WORK})
