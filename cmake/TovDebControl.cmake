# Run by CPack after it has built the Debian packages (CPACK_POST_BUILD_SCRIPTS, with
# CPACK_PACKAGE_FILES naming them). CPack gives every package that holds a library below
# /usr/lib a postinst and a postrm that call ldconfig, and has no switch to leave them
# out; our runtime packages activate the ldconfig trigger instead (cmake/debian/triggers),
# which runs ldconfig once for a whole dpkg run. So those two scripts are taken out of
# each package's control archive, which is otherwise left as CPack wrote it. A script
# with any other content is kept.

set(_tov_ldconfig_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(_tov_ldconfig_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name ${package} NAME)
  get_filename_component(folder ${package} DIRECTORY)
  set(work ${folder}/_tov-control-${name})
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/control)
  execute_process(COMMAND ar t ${package} OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "control\\.tar(\\.[a-z]+)?" member "${members}")
  if(NOT member)
    message(FATAL_ERROR "${package}: no control archive among its members: ${members}")
  endif()
  execute_process(COMMAND ar x ${package} ${member} WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND tar -xpf ../${member} WORKING_DIRECTORY ${work}/control COMMAND_ERROR_IS_FATAL ANY)
  set(dropped FALSE)
  foreach(script postinst postrm)
    if(EXISTS ${work}/control/${script})
      file(READ ${work}/control/${script} content)
      if(content STREQUAL "${_tov_ldconfig_${script}}")
        file(REMOVE ${work}/control/${script})
        set(dropped TRUE)
      endif()
    endif()
  endforeach()
  if(dropped)
    file(GLOB entries RELATIVE ${work}/control ${work}/control/*)
    list(SORT entries)
    list(TRANSFORM entries PREPEND "./")
    file(REMOVE ${work}/${member})
    # As CPack writes it: entries "./<file>", owned by root.
    execute_process(COMMAND tar --owner=root:0 --group=root:0 -caf ../${member} ${entries}
                    WORKING_DIRECTORY ${work}/control COMMAND_ERROR_IS_FATAL ANY)
    # Replaced in place: dpkg reads the members in their order.
    execute_process(COMMAND ar rU ${package} ${member} WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${work})
endforeach()
