# Installation: the three libraries (static, or shared with -DBUILD_SHARED_LIBS=ON), their public
# headers, a CMake package (velmora::velmora, velmora::websocket, velmora::platform), pkg-config files,
# the tools and the resources. Everything installed is relative to its prefix, so the package can be
# moved; tests/package/check_install.sh proves that no path of the build machine is left in it.
include(CMakePackageConfigHelpers)

set(velmora_libraries velmora_platform velmora)
if(TARGET velmora_websocket)
  list(INSERT velmora_libraries 1 velmora_websocket)
endif()

# While the major version is 0 every minor version may break the ABI, so it is part of the soname.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(velmora_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(velmora_compatibility SameMinorVersion)
else()
  set(velmora_soversion ${PROJECT_VERSION_MAJOR})
  set(velmora_compatibility SameMajorVersion)
endif()

file(RELATIVE_PATH velmora_bindir_to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(velmora_sanitized OFF)
if(VELMORA_SANITIZE OR VELMORA_TSAN OR VELMORA_FUZZ)
  set(velmora_sanitized ON)
endif()

foreach(library IN LISTS velmora_libraries)
  string(REGEX REPLACE "^velmora_" "" export_name ${library})
  add_library(velmora::${export_name} ALIAS ${library})
  set_target_properties(${library} PROPERTIES
    EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${velmora_soversion}
    # Beside each other in the package's lib folder, the libraries find one another.
    INSTALL_RPATH "$ORIGIN")
  if(BUILD_SHARED_LIBS AND NOT velmora_sanitized)
    # Each shared library names every library it needs (its private ones too, so that programs
    # linking it need not know them) and passes on nothing of a static archive it may contain.
    target_link_options(${library} PRIVATE "LINKER:--no-undefined" "LINKER:--exclude-libs,ALL")
  endif()
endforeach()

# Public headers: every header of src/velmora except those in a detail/ folder and the few below,
# which only the library's own sources include.
set(velmora_internal_headers
  platform/openssl_handles.hpp)
file(GLOB_RECURSE velmora_headers RELATIVE ${PROJECT_SOURCE_DIR}/src/velmora CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/velmora/*.hpp)
foreach(header IN LISTS velmora_headers)
  if(header IN_LIST velmora_internal_headers OR header MATCHES "(^|/)detail/")
    continue()
  endif()
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/velmora/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora/${folder} COMPONENT headers)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/include/velmora/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora COMPONENT headers)

# A static and a shared build may be installed into one prefix: each brings its own targets file,
# and velmoraConfig.cmake picks one.
if(BUILD_SHARED_LIBS)
  set(velmora_kind shared)
else()
  set(velmora_kind static)
endif()
install(TARGETS ${velmora_libraries} EXPORT velmora-${velmora_kind}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The tools: velmora-sandbox, and velmora-ws once it exists. Exported too, so that a consumer's build
# can find them as velmora::sandbox and velmora::ws.
set(velmora_tools)
foreach(tool sandbox ws)
  if(TARGET velmora-${tool})
    set_target_properties(velmora-${tool} PROPERTIES EXPORT_NAME ${tool})
    if(BUILD_SHARED_LIBS)
      set_target_properties(velmora-${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${velmora_bindir_to_libdir}")
    endif()
    list(APPEND velmora_tools velmora-${tool})
  endif()
endforeach()
if(velmora_tools)
  install(TARGETS ${velmora_tools} EXPORT velmora-${velmora_kind} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(velmora_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velmora)
install(EXPORT velmora-${velmora_kind} NAMESPACE velmora:: FILE velmora-${velmora_kind}-targets.cmake
  DESTINATION ${velmora_cmake_dir} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velmoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/velmoraConfig.cmake
  INSTALL_DESTINATION ${velmora_cmake_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/velmoraConfigVersion.cmake
  COMPATIBILITY ${velmora_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/package/velmoraConfig.cmake ${PROJECT_BINARY_DIR}/package/velmoraConfigVersion.cmake
  DESTINATION ${velmora_cmake_dir} COMPONENT development)

# pkg-config: one file per library, relocatable through ${pcfiledir}. Libs.private serves
# `pkg-config --static`; the private dependencies are named as libraries rather than as required
# packages because they are linked as shared libraries, whose own dependencies (libcurl's in
# particular) a static link of ours does not need.
file(RELATIVE_PATH velmora_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" velmora_pc_to_prefix "${velmora_pc_to_prefix}")
function(velmora_pkg_config library description requires requires_private libs libs_private cflags)
  # Link options the library hands to its users (LINKER:... pieces) go on its Libs line.
  set(extra "${libs}")
  get_target_property(options ${library} INTERFACE_LINK_OPTIONS)
  if(options)
    foreach(option IN LISTS options)
      string(REGEX REPLACE "^LINKER:" "-Wl," option "${option}")
      string(APPEND extra " ${option}")
    endforeach()
  endif()
  string(JOIN "\n" content
    "prefix=\${pcfiledir}/${velmora_pc_to_prefix}"
    "exec_prefix=\${prefix}"
    "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}"
    "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}"
    "resourcesdir=\${prefix}/${CMAKE_INSTALL_DATADIR}/velmora"
    ""
    "Name: ${library}"
    "Description: ${description}"
    "Version: ${PROJECT_VERSION}"
    "Requires: ${requires}"
    "Requires.private: ${requires_private}"
    "Libs: -L\${libdir} -l${library}${extra}"
    "Libs.private: ${libs_private}"
    "Cflags: -I\${includedir}${cflags}"
    "")
  file(WRITE ${PROJECT_BINARY_DIR}/package/${library}.pc "${content}")
  install(FILES ${PROJECT_BINARY_DIR}/package/${library}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()
set(velmora_dl "")
foreach(library IN LISTS CMAKE_DL_LIBS)
  string(APPEND velmora_dl " -l${library}")
endforeach()
# The public headers use threads and Boost's headers (Asio, for the WebSocket server), which come
# with no pkg-config file: their folder is named unless the compiler searches it anyway.
set(velmora_platform_cflags " -pthread")
foreach(directory IN LISTS Boost_INCLUDE_DIRS)
  if(NOT directory IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(APPEND velmora_platform_cflags " -I${directory}")
  endif()
endforeach()
velmora_pkg_config(velmora_platform "Velmora checkout: platform services (main loop, queues, HTTP session, crypto)"
  "nlohmann_json openssl" "" " -pthread" "-lcurl -licui18n -licuuc -licudata${velmora_dl}" "${velmora_platform_cflags}")
set(velmora_requires velmora_platform)
if(TARGET velmora_websocket)
  velmora_pkg_config(velmora_websocket "Velmora WebSocket client and server" "velmora_platform zlib" "" "" "" "")
  set(velmora_requires "velmora_platform velmora_websocket")
endif()
velmora_pkg_config(velmora "Velmora checkout library" "${velmora_requires}" "" "" "-licui18n -licuuc -licudata" "")

if(EXISTS ${PROJECT_SOURCE_DIR}/resources)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora)
endif()

# Programs of the build tree find the source's resources through a small object of their own (see
# build_tree_resources.cpp); installed targets never link it.
add_library(velmora_build_tree_resources OBJECT ${CMAKE_CURRENT_LIST_DIR}/build_tree_resources.cpp)
target_compile_definitions(velmora_build_tree_resources
  PRIVATE VELMORA_BUILD_TREE_RESOURCES="${PROJECT_SOURCE_DIR}/resources")
target_link_libraries(velmora_build_tree_resources PRIVATE velmora_platform)
function(velmora_link_build_tree_resources directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT target IN_LIST velmora_tools)
      target_link_libraries(${target} PRIVATE velmora_build_tree_resources)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    velmora_link_build_tree_resources(${subdirectory})
  endforeach()
endfunction()
function(velmora_link_build_tree_resources_everywhere)
  foreach(directory tests bench examples/demo)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${directory})
      get_property(known DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
      if(${PROJECT_SOURCE_DIR}/${directory} IN_LIST known)
        velmora_link_build_tree_resources(${PROJECT_SOURCE_DIR}/${directory})
      endif()
    endif()
  endforeach()
endfunction()
# Deferred: the tool and test directories are read after this file.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmora_link_build_tree_resources_everywhere)
