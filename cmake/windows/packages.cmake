# The installers' inputs, filled in from cmake/windows/product.cmake and the
# project's version into BUILD/packaging/: the MSI's source, the MSIX
# manifest, and the names packaging/windows/package reads.
include(${CMAKE_CURRENT_LIST_DIR}/product.cmake)

function(tavro_windows_package_inputs)
  set(dir ${TAVRO_ROOT}/packaging/windows)
  foreach(file tavro.wxs AppxManifest.xml product.env)
    configure_file(${dir}/${file}.in ${CMAKE_BINARY_DIR}/packaging/${file} @ONLY)
  endforeach()
endfunction()
