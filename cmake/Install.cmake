# `cmake --install BUILD --prefix DIR` makes a tree that runs from anywhere:
# the program in DIR/bin, and in DIR/lib the libraries it loads at run time
# relative to itself (the tool library and whisper.cpp's), which its run path
# names too; the model download script as DIR/bin/parlivox-download-model; a
# desktop entry and its icon under DIR/share.
set_target_properties(parlivox PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
set_target_properties(fftools PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS parlivox RUNTIME DESTINATION bin)
install(TARGETS fftools LIBRARY DESTINATION lib)
# whisper.cpp's run-time libraries with their soname links (not the
# development links); they find each other through their own $ORIGIN.
file(GLOB _whisper_runtime "${PARLIVOX_WHISPER_PREFIX}/lib/libwhisper.so.*" "${PARLIVOX_WHISPER_PREFIX}/lib/libggml*.so.*")
install(FILES ${_whisper_runtime} DESTINATION lib)
install(PROGRAMS scripts/download-model.sh DESTINATION bin RENAME parlivox-download-model)
install(FILES src/app/desktop/parlivox.svg DESTINATION share/icons/hicolor/scalable/apps)
# The entry's Exec line names the program where it is installed, which only
# the install step knows.
install(CODE "set(PARLIVOX_DESKTOP_IN \"${PROJECT_SOURCE_DIR}/src/app/desktop/parlivox.desktop.in\")
  set(PARLIVOX_DESKTOP_OUT \"${CMAKE_BINARY_DIR}/install/parlivox.desktop\")")
install(SCRIPT cmake/InstallDesktopEntry.cmake)
