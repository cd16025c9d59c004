# A packager's product-only build in a clean tree: only kivagent and kivtool
# are built, as C++17 for size with link-time optimisation when no build
# type is given, and nothing but pugixml is looked up (the lab's
# packages are marked unavailable, and the configure trace shows no lookup
# of them from the project's files).
#   cmake -DSRC=<source> -DWORK=<scratch dir> -P product_build.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(tree ${WORK}/build)
set(trace ${WORK}/trace.json)

set(unavailable)
foreach(p GTest GMock PkgConfig OpenSSL Threads Python3)
  list(APPEND unavailable -DCMAKE_DISABLE_FIND_PACKAGE_${p}=ON)
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SRC} -B ${tree} -DKIV_LAB=OFF -DBUILD_TESTING=OFF ${unavailable}
          --trace-expand --trace-format=json-v1 --trace-redirect=${trace}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "product-only configure failed:\n${out}")
endif()

# Every lookup made by the project's own files.
file(STRINGS ${trace} lookups
     REGEX "\"cmd\":\"(find_package|find_program|find_library|find_path|find_file|pkg_check_modules|pkg_search_module|enable_language)\"")
set(looked_up)
foreach(l IN LISTS lookups)
  if(NOT l MATCHES "\"file\":\"${SRC}/")
    continue() # CMake's own modules, run on behalf of a lookup
  endif()
  string(REGEX MATCH "\"cmd\":\"([a-z_]+)\"" _ "${l}")
  set(cmd ${CMAKE_MATCH_1})
  string(REGEX MATCH "\"args\":\\[\"([^\"]*)\"" _ "${l}")
  list(APPEND looked_up "${cmd}(${CMAKE_MATCH_1})")
endforeach()
list(REMOVE_DUPLICATES looked_up)
if(NOT looked_up STREQUAL "find_package(pugixml)")
  message(FATAL_ERROR "the product-only configure looks up more than pugixml: ${looked_up}")
endif()
file(STRINGS ${tree}/CMakeCache.txt c_compiler REGEX "^CMAKE_C_COMPILER:")
if(c_compiler)
  message(FATAL_ERROR "the product-only configure looks for a C compiler: ${c_compiler}")
endif()
message(STATUS "ok   looked up: ${looked_up}")

include(ProcessorCount)
ProcessorCount(n)
if(n GREATER 8 OR n EQUAL 0)
  set(n 8)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} -j ${n}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "product-only build failed:\n${out}")
endif()

# What was built: the two programs and the libraries inside them only.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} --target help OUTPUT_VARIABLE help)
string(REGEX MATCHALL "\\.\\.\\. [A-Za-z0-9_.-]+" targets "${help}")
list(TRANSFORM targets REPLACE "^\\.\\.\\. " "")
foreach(t IN LISTS targets)
  if(t MATCHES "^(all|clean|depend|edit_cache|rebuild_cache|install|install/local|install/strip|list_install_components|kivagent|kivtool|kiv_[a-z]+)$")
    if(t MATCHES "^kiv_lab")
      message(FATAL_ERROR "the product-only build has the lab target ${t}")
    endif()
    continue()
  endif()
  message(FATAL_ERROR "the product-only build has the target ${t}")
endforeach()
foreach(p src/agent/kivagent tools/kivtool/kivtool)
  if(NOT EXISTS ${tree}/${p})
    message(FATAL_ERROR "${p} was not built")
  endif()
endforeach()

# Every source compiles as C++17.
file(READ ${tree}/compile_commands.json cc)
string(JSON count LENGTH "${cc}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON cmd GET "${cc}" ${i} command)
  string(JSON file GET "${cc}" ${i} file)
  if(NOT cmd MATCHES "-std=c\\+\\+17")
    message(FATAL_ERROR "${file} is not compiled as C++17: ${cmd}")
  endif()
  # Without a build type of the packager's, the build is sized for flash.
  if(NOT cmd MATCHES " -Os " OR NOT cmd MATCHES " -flto")
    message(FATAL_ERROR "${file} is not compiled for size with link-time optimisation: ${cmd}")
  endif()
endforeach()
message(STATUS "ok   built kivagent and kivtool only, ${count} sources as C++17, for size, with LTO")
file(REMOVE_RECURSE ${WORK})
