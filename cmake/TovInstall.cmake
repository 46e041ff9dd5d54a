# Installing: the libraries, their public headers and wire schemas, the CMake package
# tov-wob (imported targets tov::<library name>), one pkg-config file per library, and the
# Debian packages that `cpack -G DEB` builds from the same install rules.
#
# Installed files are relocatable: the CMake and pkg-config files find the prefix from
# their own place, the libraries find each other through RUNPATH $ORIGIN, and objects
# record paths relative to the source folder (TovBuild.cmake).

# On Debian the libraries go to the multiarch folder (lib/x86_64-linux-gnu) below any
# prefix. The folder is fixed when the build is configured, and one build serves both
# `cmake --install --prefix <any>` and the Debian packages, which install below /usr,
# where that folder is theirs; the loader, pkg-config and CMake search it below
# /usr/local and other prefixes too.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Folders that the install makes take 0755 whatever the umask, as the files take 0644: a
# package with group-writable folders is refused by lintian, and an installed tree
# should not depend on who built it. CPack takes the same for the packages' folders.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Every header goes below this one folder, at the path by which our code includes it.
set(TOV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tov-wob)
set(TOV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tov-wob)
set(TOV_INSTALL_SCHEMADIR ${CMAKE_INSTALL_DATADIR}/tov-wob/proto)
set(TOV_PACKAGE_MAINTAINER "tov-wob developers <tov-wob@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

# pkg-config modules of the Debian packages, by imported target. Boost ships no .pc file:
# its libraries are named in Libs.
set(_TOV_PC_MODULES protobuf::libprotobuf=protobuf cppzmq=cppzmq log4cplus::log4cplus=log4cplus)

# tov_install_library(<target> [STAND_IN] [DESCRIPTION <text>] [HEADERS <file or folder>...])
#
# Installs the shared library <target> (made with tov_shared_library) with what another
# project needs to use it. A new library joins with this one call, placed after the
# target's last target_link_libraries and target_include_directories:
# - lib<name>.so.6.0 in the component <name> (its soname is its file name: the middleware
#   core loads it by that name), with RUNPATH $ORIGIN; the link name lib<name>.so, for
#   -l<name>, in the component "dev";
# - the imported target tov::<name> in the package tov-wob (and the alias tov::<name> in
#   this build). The object and header-only libraries of this project that <target>
#   links (compiled schemas, templates, stand-in header sets) are not installed: their
#   links and definitions become tov::<name>'s own, their .proto files are installed
#   under share/tov-wob/proto;
# - HEADERS: the headers that an application or the middleware core includes (a folder
#   means every header below it), relative to the calling folder. What they include from
#   this project is installed with them as the preprocessor finds it, below
#   include/tov-wob at the path by which it is included (a header found next to the
#   library's sources by its bare name goes to include/tov-wob itself); nothing else of
#   the source tree is installed;
# - lib/pkgconfig/<name>.pc, whose Requires names the pkg-config modules of what it links.
# STAND_IN marks a stand-in for an outside library of the middleware: it is packaged apart
# (tov-wob-platform), so that the middleware's own packages can take its place.
function(tov_install_library target)
  cmake_parse_arguments(I "STAND_IN" "DESCRIPTION" "HEADERS" ${ARGN})
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT type STREQUAL "SHARED_LIBRARY" OR NOT name)
    message(FATAL_ERROR "tov_install_library(${target}): not a library of tov_shared_library")
  endif()
  if(NOT I_DESCRIPTION)
    set(I_DESCRIPTION "lib${name}")
  endif()

  # Usage requirements: build-tree folders and folded libraries stay for the build side.
  # Users see the definitions that every translation unit of this project sees.
  get_directory_property(definitions DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_DEFINITIONS)
  get_target_property(own_definitions ${target} INTERFACE_COMPILE_DEFINITIONS)
  set(links)
  set(protos)
  set(include_folders)
  _tov_fold(${target} links definitions protos include_folders)
  list(REMOVE_DUPLICATES links)
  list(REMOVE_DUPLICATES definitions)
  list(REMOVE_DUPLICATES protos)
  list(REMOVE_DUPLICATES include_folders)
  get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
  set(build_only)
  foreach(item IN LISTS items)
    _tov_is_folded("${item}" folded)
    if(folded)
      list(APPEND build_only "$<BUILD_INTERFACE:${item}>")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${build_only} ${links})
  foreach(definition IN LISTS definitions)
    if(NOT definition IN_LIST own_definitions)
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
        "$<INSTALL_INTERFACE:${definition}>")
    endif()
  endforeach()
  get_target_property(folders ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped)
  foreach(folder IN LISTS folders)
    if(NOT folder)
      continue()
    elseif(NOT folder MATCHES "^\\$<")
      set(folder "$<BUILD_INTERFACE:${folder}>")
    endif()
    list(APPEND wrapped "${folder}")
  endforeach()
  list(APPEND wrapped "$<INSTALL_INTERFACE:${TOV_INSTALL_INCLUDEDIR}>")
  # The folders of tov_install_include_folder, searched after every other one, the
  # system's too (each flag joined to its path: tools that drop repeated flags keep it).
  foreach(folder IN LISTS include_folders)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS
      "$<INSTALL_INTERFACE:-idirafter$<INSTALL_PREFIX>/${TOV_INSTALL_INCLUDEDIR}/${folder}>")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${wrapped})

  # The library, its link name and its schemas. The imported target's name serves in this
  # build too, so that the examples name the libraries alike here and against a prefix.
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} INSTALL_RPATH "$ORIGIN")
  add_library(tov::${name} ALIAS ${target})
  install(TARGETS ${target} EXPORT tov-wob-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${name})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:${target}> lib${name}.so
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}> VERBATIM)
  install(FILES $<TARGET_FILE_DIR:${target}>/lib${name}.so
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  if(protos)
    install(FILES ${protos} DESTINATION ${TOV_INSTALL_SCHEMADIR} COMPONENT dev)
  endif()

  _tov_pkg_config(${name} "${I_DESCRIPTION}" "${links}" "${definitions}" "${include_folders}")

  # Public headers: the preprocessor lists what the entry headers include; the install
  # step (TovInstallHeaders.cmake) maps each file through the library's include folders.
  if(I_HEADERS)
    set(entries)
    foreach(header IN LISTS I_HEADERS)
      get_filename_component(header ${header} ABSOLUTE)
      if(IS_DIRECTORY ${header})
        file(GLOB_RECURSE below CONFIGURE_DEPENDS ${header}/*.h)
        list(APPEND entries ${below})
      else()
        list(APPEND entries ${header})
      endif()
    endforeach()
    list(TRANSFORM entries REPLACE "(.+)" "#include \"\\1\"\n")
    string(JOIN "" includes ${entries})
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_public_headers)
    file(CONFIGURE OUTPUT ${base}.cpp CONTENT "${includes}")
    set(incs "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
    set(defs "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
    add_custom_command(OUTPUT ${base}.d
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++${CMAKE_CXX_STANDARD} -MM -MF ${base}.d -MT ${base}.d
              "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>" "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>"
              ${base}.cpp
      DEPENDS ${base}.cpp DEPFILE ${base}.d
      COMMENT "Listing the public headers of lib${name}" COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${target}_public_headers ALL DEPENDS ${base}.d)
    # Generated schema headers exist once the library is built.
    add_dependencies(${target}_public_headers ${target})
    file(GENERATE OUTPUT ${base}.roots
      CONTENT "${CMAKE_CURRENT_SOURCE_DIR}\n$<JOIN:${incs},\n>\n")
    set_property(GLOBAL APPEND PROPERTY TOV_INSTALL_HEADER_LISTS ${base})
  endif()

  if(I_STAND_IN)
    set(group platform)
  else()
    set(group bindings)
  endif()
  set_property(GLOBAL APPEND PROPERTY TOV_INSTALL_COMPONENTS "${name}=${group}")
  get_target_property(outdir ${target} LIBRARY_OUTPUT_DIRECTORY)
  if(NOT outdir)
    set(outdir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set_property(GLOBAL APPEND PROPERTY TOV_INSTALL_LIBRARY_DIRS ${outdir})
endfunction()

# Object and header-only libraries of this project are folded into the installed
# libraries that link them; imported targets and our shared libraries stay as they are.
function(_tov_is_folded item out)
  set(folded FALSE)
  if(item AND TARGET ${item})
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    if(NOT imported AND type MATCHES "^(OBJECT|INTERFACE)_LIBRARY$")
      set(folded TRUE)
    endif()
  endif()
  set(${out} ${folded} PARENT_SCOPE)
endfunction()

# Appends the links, compile definitions, .proto sources and include folders (of
# tov_install_include_folder) of `lib` and of the folded libraries it links to the lists
# named by the other arguments: what an installed `lib` carries once its folded libraries
# are gone.
function(_tov_fold lib links_var definitions_var protos_var folders_var)
  set(links ${${links_var}})
  set(definitions ${${definitions_var}})
  set(protos ${${protos_var}})
  set(folders ${${folders_var}})
  get_target_property(lib_definitions ${lib} INTERFACE_COMPILE_DEFINITIONS)
  if(lib_definitions)
    list(APPEND definitions ${lib_definitions})
  endif()
  get_target_property(folder ${lib} TOV_INSTALL_INCLUDE_FOLDER)
  if(folder)
    list(APPEND folders ${folder})
  endif()
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "OBJECT_LIBRARY")
    get_target_property(sources ${lib} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.proto$")
    get_target_property(source_dir ${lib} SOURCE_DIR)
    list(TRANSFORM sources PREPEND "${source_dir}/" REGEX "^[^/]")
    list(APPEND protos ${sources})
  endif()
  get_target_property(items ${lib} INTERFACE_LINK_LIBRARIES)
  foreach(item IN LISTS items)
    if(NOT item)
      continue()
    endif()
    _tov_is_folded(${item} folded)
    if(folded)
      _tov_fold(${item} links definitions protos folders)
    else()
      list(APPEND links ${item})
    endif()
  endforeach()
  set(${links_var} ${links} PARENT_SCOPE)
  set(${definitions_var} ${definitions} PARENT_SCOPE)
  set(${protos_var} ${protos} PARENT_SCOPE)
  set(${folders_var} ${folders} PARENT_SCOPE)
endfunction()

# tov_install_include_folder(<header-only library> <folder>): the headers below the include
# folders of <library> are installed in include/tov-wob/<folder>, and the installed
# libraries that fold <library> in, and only they, give their users that folder with
# -idirafter, searched after all others: the headers of a stand-in for an outside API
# never shadow the real API.
function(tov_install_include_folder target folder)
  set_property(TARGET ${target} PROPERTY TOV_INSTALL_INCLUDE_FOLDER ${folder})
  get_target_property(roots ${target} INTERFACE_INCLUDE_DIRECTORIES)
  foreach(root IN LISTS roots)
    set_property(GLOBAL APPEND PROPERTY TOV_INSTALL_INCLUDE_FOLDERS "${root}=${folder}")
  endforeach()
endfunction()

# Writes <name>.pc for the installed library `name` that links `links` and whose users
# must see `definitions` and the include folders `folders`. Definitions that a shell would
# mangle (the export attributes) reach the compiler through a small header given to -imacros.
function(_tov_pkg_config name description links definitions folders)
  set(requires)
  set(libs "-L\${libdir}" -l${name})
  set(cflags "-I\${includedir}")
  foreach(folder IN LISTS folders)
    list(APPEND cflags "-idirafter\${includedir}/${folder}")
  endforeach()
  foreach(item IN LISTS links)
    if(item MATCHES "^\\$<")
      message(FATAL_ERROR "lib${name}: no pkg-config form for the link ${item}")
    elseif(TARGET ${item})
      get_target_property(imported ${item} IMPORTED)
      get_target_property(type ${item} TYPE)
      set(module "")
      foreach(entry IN LISTS _TOV_PC_MODULES)
        string(FIND "${entry}" "=" at)
        string(SUBSTRING "${entry}" 0 ${at} key)
        if(key STREQUAL item)
          math(EXPR at "${at} + 1")
          string(SUBSTRING "${entry}" ${at} -1 module)
        endif()
      endforeach()
      if(NOT imported)
        get_target_property(module ${item} OUTPUT_NAME)
        list(APPEND requires ${module})
      elseif(module)
        list(APPEND requires ${module})
      elseif(item STREQUAL "Threads::Threads")
        list(APPEND libs -pthread)
        list(APPEND cflags -pthread)
      elseif(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(location ${item} LOCATION)
        get_filename_component(file ${location} NAME)
        string(REGEX REPLACE "^lib([^.]+)\\..*$" "-l\\1" flag ${file})
        list(APPEND libs ${flag})
      endif()
    elseif(item MATCHES "^-")
      list(APPEND libs ${item})
    else()
      list(APPEND libs -l${item})
    endif()
  endforeach()
  set(macros "")
  foreach(definition IN LISTS definitions)
    if(definition MATCHES "^[A-Za-z_][A-Za-z0-9_]*(=[A-Za-z0-9_.+-]*)?$")
      list(APPEND cflags -D${definition})
    else()
      string(REGEX REPLACE "^([^=]+)=(.*)$" "#ifndef \\1\n#define \\1 \\2\n#endif\n" line "${definition}")
      string(APPEND macros "${line}")
    endif()
  endforeach()
  set(build ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig)
  if(macros)
    file(CONFIGURE OUTPUT ${build}/${name}.h
      CONTENT "// Definitions that users of lib${name} need; read by -imacros (see ${name}.pc).\n${macros}")
    install(FILES ${build}/${name}.h DESTINATION ${TOV_INSTALL_INCLUDEDIR}/pkgconfig COMPONENT dev)
    # Joined to its file: tools that drop repeated flags (CMake) keep it whole.
    list(APPEND cflags "-imacros\${includedir}/pkgconfig/${name}.h")
  endif()
  list(REMOVE_DUPLICATES requires)
  list(REMOVE_DUPLICATES libs)
  list(JOIN requires " " requires)
  list(JOIN libs " " libs)
  list(JOIN cflags " " cflags)
  file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" up "${up}")
  file(CONFIGURE OUTPUT ${build}/${name}.pc @ONLY CONTENT [[
prefix=${pcfiledir}/@up@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@TOV_INSTALL_INCLUDEDIR@

Name: @name@
Description: @description@
Version: @PROJECT_VERSION@
Requires: @requires@
Libs: @libs@
Cflags: @cflags@
]])
  install(FILES ${build}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# tov_install_package(): after the last tov_install_library. Installs the headers of all
# libraries and the CMake package files, and sets up the Debian packages:
#   tov-wob           the binding and interface libraries of this system;
#   tov-wob-platform  the stand-ins for the middleware's outside libraries;
#   tov-wob-dev       headers, schemas, link names, the CMake package and the .pc files.
function(tov_install_package)
  get_property(lists GLOBAL PROPERTY TOV_INSTALL_HEADER_LISTS)
  get_property(folders GLOBAL PROPERTY TOV_INSTALL_INCLUDE_FOLDERS)
  install(CODE "set(TOV_HEADER_LISTS \"${lists}\")
set(TOV_HEADER_FOLDERS \"${folders}\")
set(TOV_HEADER_DESTINATION \"${TOV_INSTALL_INCLUDEDIR}\")
set(TOV_PROJECT_FOLDERS \"${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR}\")" COMPONENT dev)
  install(SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TovInstallHeaders.cmake COMPONENT dev)

  install(EXPORT tov-wob-targets NAMESPACE tov:: FILE tov-wob-targets.cmake
    DESTINATION ${TOV_INSTALL_CMAKEDIR} COMPONENT dev)
  if(opentelemetry-cpp_FOUND)
    set(TOV_FIND_OPENTELEMETRY "find_dependency(opentelemetry-cpp CONFIG)")
  endif()
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" TOV_PROTOBUF_VERSION ${Protobuf_VERSION})
  configure_package_config_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tov-wob-config.cmake.in
    ${PROJECT_BINARY_DIR}/tov-wob-config.cmake INSTALL_DESTINATION ${TOV_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/tov-wob-config-version.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/tov-wob-config.cmake ${PROJECT_BINARY_DIR}/tov-wob-config-version.cmake
    DESTINATION ${TOV_INSTALL_CMAKEDIR} COMPONENT dev)

  # Debian packages. dpkg-shlibdeps names the Debian packages our libraries link against;
  # our own libraries it finds in the build tree (they belong to no installed package), so
  # the dependencies between our three packages are written here.
  set(version ${PROJECT_VERSION}-1)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tov-wob)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "${TOV_PACKAGE_MAINTAINER}")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  get_property(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS GLOBAL PROPERTY TOV_INSTALL_LIBRARY_DIRS)
  # A shlibs file per runtime package ("libtov-wob 6.0 tov-wob-platform (>= 6.0-1)"), so
  # that packages built against ours depend on them, and the trigger that runs ldconfig
  # once their libraries are in place.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_BINDINGS_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/triggers)
  set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/triggers)
  # Control files take the modes that Debian requires (0644, scripts 0755), not those of
  # the source tree: a tarball unpacked under umask 002 has its files at 0664.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  # The trigger runs ldconfig: the postinst and postrm that CPack adds only to call it
  # again are taken out once the packages are built.
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TovDebControl.cmake)
  set(CPACK_DEBIAN_BINDINGS_PACKAGE_NAME tov-wob)
  set(CPACK_DEBIAN_BINDINGS_PACKAGE_DEPENDS "tov-wob-platform (= ${version})")
  set(CPACK_DEBIAN_BINDINGS_DESCRIPTION "Binding libraries of the tov middleware's wob transport
The libraries that the middleware core loads by file name: configuration
control and telemetry management, with the telemetry-management interface
library.")
  set(CPACK_DEBIAN_PLATFORM_PACKAGE_NAME tov-wob-platform)
  set(CPACK_DEBIAN_PLATFORM_DESCRIPTION "Stand-ins for the outside libraries of the tov middleware
Middleware core, transport core, common-types and interface libraries, as far
as the tov-wob binding libraries need them.")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME tov-wob-dev)
  set(CPACK_DEBIAN_DEV_DESCRIPTION "Development files of the tov-wob libraries
Public headers, wire schemas, link names, the CMake package tov-wob and
pkg-config files.")
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  # The development packages of what the installed headers and the CMake package use.
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "tov-wob (= ${version}), tov-wob-platform (= ${version}), \
libboost1.81-dev, libboost-thread1.81-dev, libboost-system1.81-dev, libboost-url1.81-dev, \
libboost-chrono1.81-dev, libprotobuf-dev, libzmq3-dev, cppzmq-dev, liblog4cplus-dev")
  include(CPack)

  cpack_add_component_group(bindings)
  cpack_add_component_group(platform)
  cpack_add_component_group(dev)
  # Every package holds its changelog and copyright file in share/doc/<package>, and its
  # lintian overrides; only the packages do (EXCLUDE_FROM_ALL: a component of its own,
  # left out of `cmake --install`).
  set(TOV_PACKAGE_VERSION ${version})
  set(doc ${PROJECT_BINARY_DIR}/debian)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/changelog.in ${doc}/changelog.Debian @ONLY)
  execute_process(COMMAND gzip -9 --no-name --force --keep ${doc}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
  foreach(group bindings platform dev)
    string(TOUPPER ${group} GROUP)
    set(package ${CPACK_DEBIAN_${GROUP}_PACKAGE_NAME})
    install(FILES ${doc}/changelog.Debian.gz ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/copyright
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
      COMPONENT ${group}-doc EXCLUDE_FROM_ALL)
    # lintian expects the first upload of a package to Debian to close its ITP bug; these
    # packages are not uploaded to Debian, so there is none.
    file(CONFIGURE OUTPUT ${doc}/${package}.lintian-overrides CONTENT "\
# Not a package of the Debian archive: its first changelog entry has no ITP bug to close.
${package}: initial-upload-closes-no-bugs
")
    install(FILES ${doc}/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
      COMPONENT ${group}-doc EXCLUDE_FROM_ALL)
    cpack_add_component(${group}-doc GROUP ${group})
  endforeach()
  get_property(components GLOBAL PROPERTY TOV_INSTALL_COMPONENTS)
  foreach(entry IN LISTS components)
    string(REPLACE "=" ";" entry ${entry})
    list(GET entry 0 component)
    list(GET entry 1 group)
    cpack_add_component(${component} GROUP ${group})
  endforeach()
  cpack_add_component(dev GROUP dev)
endfunction()
