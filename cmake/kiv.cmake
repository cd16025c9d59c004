# Shared build rules: warnings, sanitizers, test registration.

# Message formats come from tables, so non-literal formats are allowed.
set(KIV_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Wno-format-nonliteral -Wno-unused-parameter)
if(KIV_WERROR)
  list(APPEND KIV_WARNINGS -Werror)
endif()
add_compile_options(${KIV_WARNINGS})

# A camera's calendar runs past 2038-01-19, where a 32-bit time_t ends
# (time() fails, every wall-clock comparison goes wrong); glibc gives a
# 64-bit one only together with a 64-bit off_t. What the plugin sees of the
# agent does not depend on either (src/agent/plugin_layout.cpp).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

if(KIV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KIV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
else()
  # One section per function and object, so the product's links can drop
  # what nothing calls (kiv_product_link).
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# The names the camera plugin may use from the agent: every global declared
# in these headers, and the functions named here. A global the plugin must
# see belongs in one of these headers.
set(KIV_PLUGIN_EXPORT_HEADERS ${PROJECT_SOURCE_DIR}/src/common/globals.h
    ${PROJECT_SOURCE_DIR}/src/proto/plugin_abi.h ${PROJECT_SOURCE_DIR}/src/agent/plugin.h)
set(KIV_PLUGIN_EXPORT_FUNCTIONS allocArg)

# Writes the linker's dynamic list of those names to ${out}.
function(kiv_plugin_dynamic_list out)
  set(names ${KIV_PLUGIN_EXPORT_FUNCTIONS})
  foreach(h ${KIV_PLUGIN_EXPORT_HEADERS})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${h})
    file(STRINGS ${h} lines REGEX "^extern[ \t]")
    foreach(l ${lines})
      string(REGEX REPLACE "//.*" "" l "${l}")
      if(l MATCHES "\\(" OR NOT l MATCHES ";")
        continue() # a function or a linkage block, not a variable
      endif()
      string(REGEX REPLACE "\\[[^]]*\\]" "" l "${l}")
      string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t]*;" m "${l}")
      if(CMAKE_MATCH_1)
        list(APPEND names ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  # Every exported global has its size held in the layout table, so a new
  # one cannot pass unchecked.
  set(layout ${PROJECT_SOURCE_DIR}/src/agent/plugin_layout.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${layout})
  file(READ ${layout} layout_text)
  foreach(n ${names})
    if(NOT n IN_LIST KIV_PLUGIN_EXPORT_FUNCTIONS)
      string(FIND "${layout_text}" "KIV_EXPORTED(${n}," at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${n} is exported to the plugin but has no size in ${layout}")
      endif()
    endif()
  endforeach()
  set(text "{\n")
  foreach(n ${names})
    string(APPEND text "  ${n};\n")
  endforeach()
  string(APPEND text "};\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}")
endfunction()

# kiv_product_link(target): what the installed programs share: unused
# sections dropped, the C++ runtime linked statically on request.
function(kiv_product_link target)
  if(NOT KIV_FUZZ AND NOT KIV_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
  if(KIV_STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# kiv_library(name DIR) : static library from every .cpp/.c in the directory.
function(kiv_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    # Headers only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

macro(kiv_setup_gtest)
  if(CMAKE_CROSSCOMPILING)
    # Debian ships GoogleTest as source; build it for the target.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
endmacro()

# kiv_test(NAME LABEL label SOURCES ... LIBS ... [HOST_ONLY] [ROOT] [TIMEOUT s] [EXTRA_LABELS ...]
#          [LAUNCHER command...])
#   HOST_ONLY: needs real servers, namespaces or host tools, so it is not
#              registered in the cross build (qemu runs unit tests only).
#   ROOT:      needs CAP_NET_ADMIN; skipped with a clear message when not root.
#   LAUNCHER:  a host command that runs the test (on the target, its emulator).
function(kiv_test name)
  cmake_parse_arguments(T "HOST_ONLY;ROOT" "LABEL;TIMEOUT" "SOURCES;LIBS;EXTRA_LABELS;LAUNCHER" ${ARGN})
  if(T_HOST_ONLY AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  # Linked as the agent is (dynamically), so that on the target too the
  # tests' forks, threads and loads go through the loader the agent's do.
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/lab)
  # Tests make their namespaces with the lab's builder, also through the
  # shared helper tests/tcpou_interop/netns.cpp that several directories
  # compile in.
  if(TARGET kiv_lab_netns)
    target_link_libraries(${name} PRIVATE kiv_lab_netns)
  endif()
  target_compile_definitions(${name} PRIVATE KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_LAUNCHER)
    add_test(NAME ${name} COMMAND ${T_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(labels ${T_LABEL} ${T_EXTRA_LABELS})
  if(NOT T_HOST_ONLY)
    list(APPEND labels unit)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" SKIP_RETURN_CODE 77
    ENVIRONMENT "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KIV_BINARY_DIR=${PROJECT_BINARY_DIR};KIV_STATUS_FILE=${CMAKE_CURRENT_BINARY_DIR}/${name}.status")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Adds every subdirectory of the current source directory that has a
# CMakeLists.txt, so each area keeps its own list.
function(kiv_add_subdirectories)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d ${dirs})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
