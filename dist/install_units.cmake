# Run by `cmake --install` (see dist/CMakeLists.txt): installs the systemd units for the prefix
# being installed into, which `cmake --install --prefix` may choose after the build. A unit
# NAME.in names the installed program by its full path, so it is written here, as NAME, with
# @SPCBALL_PROGRAM@ filled in from that prefix. User units go where `systemctl --user` looks for
# the prefix: PREFIX/lib/systemd/user for /usr and /usr/local, PREFIX/share/systemd/user (as
# ~/.local/share/systemd/user) for any other, unless the build named a folder.
#
# Expects SPCBALL_DIST_DIR (dist/ in the sources), SPCBALL_STAGING_DIR (a folder of the build
# tree), SPCBALL_BINDIR, SPCBALL_SYSTEMD_SYSTEM_UNIT_DIR and SPCBALL_USER_UNIT_DIR.

function(spcball_full_path path result)
  if(IS_ABSOLUTE "${path}")
    set(${result} "${path}" PARENT_SCOPE)
  else()
    set(${result} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

spcball_full_path("${SPCBALL_BINDIR}" bindir)
set(SPCBALL_PROGRAM "${bindir}/spcball")

set(user_unit_dir "${SPCBALL_USER_UNIT_DIR}")
if(user_unit_dir STREQUAL "")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(user_unit_dir "lib/systemd/user")
  else()
    set(user_unit_dir "share/systemd/user")
  endif()
endif()

foreach(scope system user)
  if(scope STREQUAL "system")
    set(folder systemd)
    set(destination "${SPCBALL_SYSTEMD_SYSTEM_UNIT_DIR}")
    file(GLOB units "${SPCBALL_DIST_DIR}/${folder}/*.service" "${SPCBALL_DIST_DIR}/${folder}/*.socket"
         "${SPCBALL_DIST_DIR}/${folder}/*.path" "${SPCBALL_DIST_DIR}/${folder}/*.target")
  else()
    set(folder systemd/user)
    set(destination "${user_unit_dir}")
    file(GLOB units "${SPCBALL_DIST_DIR}/${folder}/*")
    list(FILTER units EXCLUDE REGEX "\\.in$")
  endif()
  file(GLOB templates "${SPCBALL_DIST_DIR}/${folder}/*.in")
  foreach(template ${templates})
    get_filename_component(unit "${template}" NAME_WLE)
    configure_file("${template}" "${SPCBALL_STAGING_DIR}/${folder}/${unit}" @ONLY)
    list(APPEND units "${SPCBALL_STAGING_DIR}/${folder}/${unit}")
  endforeach()
  spcball_full_path("${destination}" full_destination)
  file(INSTALL DESTINATION "${full_destination}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
       GROUP_READ WORLD_READ FILES ${units})
endforeach()
