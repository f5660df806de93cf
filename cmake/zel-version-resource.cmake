# Version resources of the Windows build: zel_version_resource(TARGET "description") compiles a
# VERSIONINFO (packaging/windows/version.rc.in) into the target: file and product version from
# project(), the description, the file name. Windows shows them in the file's properties, and
# installers and support staff read them to tell which build is installed.
if(NOT WIN32)
  function(zel_version_resource target description)
  endfunction()
  return()
endif()
enable_language(RC)

function(zel_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZEL_RC_FILE_TYPE VFT_DLL)
    set(suffix ".dll")
  else()
    set(ZEL_RC_FILE_TYPE VFT_APP)
    set(suffix ".exe")
  endif()
  # Four numbers: major, minor, patch, tweak (missing ones 0).
  set(parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH}
            ${PROJECT_VERSION_TWEAK})
  set(numbers "")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      set(part 0)
    endif()
    list(APPEND numbers ${part})
  endforeach()
  list(JOIN numbers "," ZEL_RC_VERSION_COMMAS)
  set(ZEL_RC_DESCRIPTION "${description}")
  set(ZEL_RC_NAME ${target})
  set(ZEL_RC_FILE_NAME "${target}${suffix}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
