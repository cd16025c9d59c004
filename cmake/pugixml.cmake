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

add_library(kiv_pugixml INTERFACE)

if(KIV_SHARED_PUGIXML)
  set(_kiv_pugixml_targets pugixml::shared pugixml::pugixml pugixml)
  set(_kiv_pugixml_names pugixml)
else()
  set(_kiv_pugixml_targets pugixml::static pugixml::pugixml pugixml)
  set(_kiv_pugixml_names libpugixml.a pugixml)
endif()

find_package(pugixml CONFIG QUIET)
set(KIV_PUGIXML_FOUND_BY "")
if(pugixml_FOUND)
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
