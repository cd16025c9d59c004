# kiv_pugixml: the XML library, as the SDK at hand provides it. Camera SDKs
# differ: a recent pugixml installs its CMake package, an older one (before
# the pugixml::pugixml target) or a vendor's own build may leave only a
# pkg-config file, or only the header and the library. They are tried in
# that order.
#
# The static library is preferred, so the agent needs nothing on the camera
# but the C and C++ runtimes; KIV_SHARED_PUGIXML=ON takes the shared one, as
# a distribution build (Buildroot, Yocto) that ships libpugixml.so would.
option(KIV_SHARED_PUGIXML "Link pugixml's shared library instead of its static one" OFF)

set(KIV_PUGIXML_SOURCE "" CACHE PATH
    "pugixml's source (the directory holding pugixml.cpp, or its release's top directory) to compile into the agent")

add_library(kiv_pugixml INTERFACE)
set(KIV_PUGIXML_FOUND_BY "")

# A camera SDK that has pugixml's source builds it into the agent with the
# agent's own flags (size-optimised, one section per function, link-time
# optimisation), so the linker drops what the agent never calls, XPath
# above all. It replaces the lookup below; without it nothing changes.
if(KIV_PUGIXML_SOURCE)
  if(KIV_SHARED_PUGIXML)
    message(FATAL_ERROR "kiv: KIV_PUGIXML_SOURCE compiles pugixml into the agent; "
                        "it cannot be combined with KIV_SHARED_PUGIXML=ON")
  endif()
  get_filename_component(_kiv_pugixml_src "${KIV_PUGIXML_SOURCE}" ABSOLUTE)
  if(EXISTS "${_kiv_pugixml_src}/src/pugixml.cpp")
    set(_kiv_pugixml_src "${_kiv_pugixml_src}/src")
  endif()
  foreach(f pugixml.cpp pugixml.hpp pugiconfig.hpp)
    if(NOT EXISTS "${_kiv_pugixml_src}/${f}")
      message(FATAL_ERROR "kiv: KIV_PUGIXML_SOURCE=${KIV_PUGIXML_SOURCE} holds no ${f} "
                          "(neither there nor in its src/): give the directory of pugixml's sources")
    endif()
  endforeach()
  add_library(kiv_pugixml_source STATIC "${_kiv_pugixml_src}/pugixml.cpp")
  target_include_directories(kiv_pugixml_source PUBLIC "${_kiv_pugixml_src}")
  # Another project's code: its warnings are not the agent's to fail on.
  target_compile_options(kiv_pugixml_source PRIVATE -w)
  target_link_libraries(kiv_pugixml INTERFACE kiv_pugixml_source)
  set(KIV_PUGIXML_FOUND_BY "its source, compiled into the agent (${_kiv_pugixml_src}/pugixml.cpp)")
endif()

if(KIV_SHARED_PUGIXML)
  set(_kiv_pugixml_targets pugixml::shared pugixml::pugixml pugixml)
  set(_kiv_pugixml_names pugixml)
else()
  set(_kiv_pugixml_targets pugixml::static pugixml::pugixml pugixml)
  set(_kiv_pugixml_names libpugixml.a pugixml)
endif()

if(NOT KIV_PUGIXML_FOUND_BY)
  find_package(pugixml CONFIG QUIET)
endif()
if(pugixml_FOUND AND NOT KIV_PUGIXML_FOUND_BY)
  foreach(t ${_kiv_pugixml_targets})
    if(TARGET ${t})
      target_link_libraries(kiv_pugixml INTERFACE ${t})
      set(KIV_PUGIXML_FOUND_BY "its CMake package (${t})")
      break()
    endif()
  endforeach()
endif()

if(NOT KIV_PUGIXML_FOUND_BY)
  set(_kiv_pugixml_hints "")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(KIV_PC_PUGIXML QUIET pugixml)
  endif()
  if(KIV_PC_PUGIXML_FOUND)
    # pkg-config names the directories; the library itself is looked up
    # there so the static one can be chosen over the shared one.
    find_path(KIV_PUGIXML_INCLUDE_DIR pugixml.hpp HINTS ${KIV_PC_PUGIXML_INCLUDE_DIRS} NO_DEFAULT_PATH)
    find_library(KIV_PUGIXML_LIBRARY NAMES ${_kiv_pugixml_names} HINTS ${KIV_PC_PUGIXML_LIBRARY_DIRS}
                 NO_DEFAULT_PATH)
    set(_kiv_by "pkg-config")
  endif()
  # Still unknown (no pkg-config, or a file naming directories that do not
  # hold it): the compiler's and the prefixes' usual places.
  find_path(KIV_PUGIXML_INCLUDE_DIR pugixml.hpp)
  find_library(KIV_PUGIXML_LIBRARY NAMES ${_kiv_pugixml_names})
  if(NOT _kiv_by)
    set(_kiv_by "header and library")
  endif()
  if(NOT KIV_PUGIXML_INCLUDE_DIR OR NOT KIV_PUGIXML_LIBRARY)
    message(FATAL_ERROR "kiv: pugixml not found (no CMake package, no pkg-config file, no pugixml.hpp "
                        "and library): install the SDK's pugixml or set CMAKE_PREFIX_PATH, "
                        "or KIV_PUGIXML_INCLUDE_DIR and KIV_PUGIXML_LIBRARY")
  endif()
  target_include_directories(kiv_pugixml INTERFACE ${KIV_PUGIXML_INCLUDE_DIR})
  target_link_libraries(kiv_pugixml INTERFACE ${KIV_PUGIXML_LIBRARY})
  set(KIV_PUGIXML_FOUND_BY "${_kiv_by} (${KIV_PUGIXML_LIBRARY})")
endif()
message(STATUS "kiv: pugixml from ${KIV_PUGIXML_FOUND_BY}")
