# The install layout and the Debian package.
#
# `cmake --install` lays out a prefix: the executables in bin/, the ffmpeg sidecar in
# libexec/qv-studio/, the fonts (and the page's API files) in share/qv-studio/. The app
# tells this layout from the self-contained one of the build tree by share/qv-studio
# (src/os/install_layout.h). The other share/ files (icons, desktop entry, metadata, man
# pages, completion) are installed by the cmake/ files that build them.

install(TARGETS qv qv-studio RUNTIME DESTINATION bin)

# The sidecar is a link to Debian's ffmpeg, which the package depends on, rather than a
# copy: the program alone is useless without the codec libraries it links, and Debian's
# security updates of those reach the app. A fixed path, not a PATH lookup, so the export
# always runs the ffmpeg it was built and tested against, whatever the desktop's PATH is.
# Debian's path, not the builder's: the one `Depends: ffmpeg` puts there on every machine.
# The link is relative, as Debian wants links within a top folder ("../../bin/ffmpeg" in
# /usr), and made from where the prefix will be, whatever folder it is staged in.
set(QV_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${QV_PACKAGE_STAGE})
install(CODE [[
  set(dir "${CMAKE_INSTALL_PREFIX}/libexec/qv-studio")
  file(RELATIVE_PATH ffmpeg "${dir}" /usr/bin/ffmpeg)
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
  message(STATUS "Installing: $ENV{DESTDIR}${dir}/ffmpeg -> ${ffmpeg}")
  file(CREATE_LINK "${ffmpeg}" "$ENV{DESTDIR}${dir}/ffmpeg" SYMBOLIC)
]])

# Manrope is Debian's fonts-manrope, which the package depends on: the fonts find it there
# (src/export/fonts.cc), and a copy left in fonts/ by an older setup stays out.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/fonts/ DESTINATION share/qv-studio/fonts
        FILES_MATCHING PATTERN "*.ttf" PATTERN "Manrope-*" EXCLUDE)
# Debian's documentation folder: the licences, and the changelog compressed as dpkg expects.
add_custom_command(
  OUTPUT ${QV_PACKAGE_STAGE}/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/data/changelog > ${QV_PACKAGE_STAGE}/changelog.gz
  DEPENDS data/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(package_changelog ALL DEPENDS ${QV_PACKAGE_STAGE}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/data/copyright ${QV_PACKAGE_STAGE}/changelog.gz
        DESTINATION share/doc/qv-studio-desktop)

# dpkg runs the desktop database and icon cache updates through the file triggers that
# desktop-file-utils and gtk-update-icon-cache declare on these folders; activating them by
# name makes the package's wish explicit and costs nothing when they already fire.
file(WRITE ${QV_PACKAGE_STAGE}/triggers
     "activate-noawait /usr/share/applications\n"
     "activate-noawait /usr/share/icons/hicolor\n"
     "activate-noawait /usr/share/man\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv-studio-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvane)
set(CPACK_PACKAGE_CONTACT "Quorvane <desktop@quorvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QV Studio desktop shell")
# One string (separate arguments would be joined with ";"); the synopsis line is the
# summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The desktop app of the Quorvane Studio video editor:
one window with the studio's web page, which exports finished edits to MP4
with ffmpeg, probes media, builds preview copies, and keeps projects,
recordings and small secrets on this machine. The qv command runs the same
commands from a terminal.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quorvane.com)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The libraries come from the binaries; ffmpeg is run, not linked, DejaVu Sans is the text
# fallback when a brand font is missing, and draws Hebrew and Arabic, and Manrope is a brand
# font that Debian packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, fonts-dejavu-core, fonts-manrope")
# Playing media in the page (GStreamer), keeping secrets (a Secret Service), and drawing
# Chinese, Japanese, Korean (WenQuanYi Micro Hei, 5 MB installed) and Devanagari texts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-good, gstreamer1.0-libav, gnome-keyring, fonts-wqy-microhei, fonts-lohit-deva")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QV_PACKAGE_STAGE}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package built, unpacked into a scratch root and run from there with the source and
# build trees hidden, under a virtual display for the window. Needs a mount namespace.
if(NOT QV_SANITIZE)
  add_test(NAME Package.InstalledDebRuns
           COMMAND ${CMAKE_SOURCE_DIR}/tests/package/deb_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_SOURCE_DIR})
  set_tests_properties(Package.InstalledDebRuns PROPERTIES TIMEOUT 300 RUN_SERIAL ON
                                                    SKIP_RETURN_CODE 77)
endif()
