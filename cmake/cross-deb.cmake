# Read by cpack in a cross build (cmake/packaging.cmake configures it): the package's Depends, as
# dpkg-shlibdeps finds it for the cross-built program with the cross glibc's library information.
# That information names the package with its architecture ("libc6:arm64 (>= 2.36)"), which a
# package of that same architecture does not need.
set(tw_work "@TW_PACKAGING_OUT@/shlibdeps")
file(REMOVE_RECURSE "${tw_work}")
file(MAKE_DIRECTORY "${tw_work}/debian")
file(WRITE "${tw_work}/debian/control"
  "Source: tarnwick\n\nPackage: tarnwick\nArchitecture: @TW_CROSS_DEB_ARCH@\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=@TW_CROSS_DEB_ARCH@
          DEB_HOST_MULTIARCH=@TW_CROSS_DEB_MULTIARCH@
          dpkg-shlibdeps -O -l/usr/@TW_CROSS_DEB_MULTIARCH@/lib @TW_CROSS_DEB_PROGRAM@
  WORKING_DIRECTORY "${tw_work}"
  OUTPUT_VARIABLE tw_out ERROR_VARIABLE tw_err RESULT_VARIABLE tw_rc)
if(NOT tw_rc EQUAL 0 OR NOT tw_out MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed on @TW_CROSS_DEB_PROGRAM@: ${tw_err}")
endif()
string(REPLACE ":@TW_CROSS_DEB_ARCH@" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
