# The application without its windows: state, dispatcher and commands. Both front ends, the GTK
# shell (pelnix) and the headless driver (pelnix-headless), link it.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)

add_library(pelnix_desktop STATIC
  commands/preference_commands.cpp
  commands/session_commands.cpp
  dispatch/dispatcher.cpp
  images/thumbnail.cpp
  state/desktop.cpp
  state/session.cpp
  state/window_events.cpp)
target_include_directories(pelnix_desktop PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(pelnix_desktop PUBLIC pelnix_core PRIVATE pelnix_warnings PkgConfig::LIBPNG)
