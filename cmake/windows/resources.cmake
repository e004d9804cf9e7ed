# What Windows reads from an executable besides its code: the application
# manifest (per-monitor DPI awareness, the UTF-8 code page for the narrow
# system calls, Common Controls 6, Windows 10/11, long paths, no elevation)
# and the version resource Explorer's Properties and SmartScreen show. The
# names and the version come from here and the project's version alone;
# the installers read the same (cmake/windows/product.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/product.cmake)

# Adds both to `target`, whose file is `file` (such as "tavro.exe").
function(tavro_windows_resources target file description)
  set(TAVRO_RESOURCE_FILE ${file})
  set(TAVRO_RESOURCE_DESCRIPTION ${description})
  get_filename_component(TAVRO_RESOURCE_NAME ${file} NAME_WE)
  set(TAVRO_RESOURCE_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${TAVRO_RESOURCE_NAME}.manifest)
  configure_file(${TAVRO_WINDOWS_CMAKE}/program.manifest.in ${TAVRO_RESOURCE_MANIFEST} @ONLY)
  configure_file(${TAVRO_WINDOWS_CMAKE}/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${TAVRO_RESOURCE_NAME}-version.rc @ONLY)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${TAVRO_RESOURCE_NAME}-version.rc PROPERTIES
    OBJECT_DEPENDS ${TAVRO_RESOURCE_MANIFEST})
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${TAVRO_RESOURCE_NAME}-version.rc)
endfunction()

# Release executables ship without symbols; the symbols stay beside them in
# FILE.debug (linked by name and checksum) for reading crash reports.
function(tavro_windows_split_symbols target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
