# The Debian package: `make deb` (cpack -G DEB in build/release) turns what `make install` puts in
# place into veldrin_<version>_<arch>.deb under /usr. Its Depends come from dpkg-shlibdeps.
include(GNUInstallDirs)

# Installing (and so packaging) builds only what is installed, not every test and tool of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Debian's policy wants a copyright file and a changelog in the package's doc folder; installs take
# them too. The changelog has one entry, the VERSION file's release.
execute_process(COMMAND date -u -R -d "${VELDRIN_RELEASE_DATE} 00:00" OUTPUT_VARIABLE _release_date
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog
     "veldrin (${PROJECT_VERSION}) stable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n"
     " -- The Veldrin developers <packages@veldrin.io>  ${_release_date}\n")
execute_process(COMMAND gzip -9nc INPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_SOURCE_DIR}/data/linux/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/veldrin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Veldrin developers")
set(CPACK_PACKAGE_CONTACT "The Veldrin developers <packages@veldrin.io>")  # also in the changelog
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "offer the language models on this machine through a public service")
set(CPACK_PACKAGE_DESCRIPTION
    "Veldrin connects the language models running on this machine (Ollama, vLLM,
the llama.cpp server, LM Studio and other local servers) to the Veldrin
service: it signs in and registers the machine as an agent, describes, probes,
publishes and delists local models, and keeps one relay connection over which
chat-completion requests arrive and go to the right local server.
.
The package holds the desktop program (veldrin, a GTK and WebKitGTK window)
and veldrin-headless, the same agent without a window, with a systemd user
unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Tokens live in the user's Secret Service; without one the agent cannot keep a session.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
