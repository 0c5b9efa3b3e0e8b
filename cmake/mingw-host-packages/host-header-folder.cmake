# eci_host_header_target(TARGET FOLDER): an interface target whose include
# path is a folder of the build holding a link to /usr/include/FOLDER only,
# for a header-only library taken from the build machine into a cross build.
function(eci_host_header_target target folder)
  if(TARGET ${target})
    return()
  endif()
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} not found (run scripts/install-deps)")
  endif()
  set(headers ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${headers})
  file(CREATE_LINK /usr/include/${folder} ${headers}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers})
endfunction()
