# The application without its windows: state, dispatcher and commands. Both front ends, the GTK
# shell (pelnix) and the headless driver (pelnix-headless), link it.
add_library(pelnix_desktop STATIC
  backend/desktop_backend.cpp
  commands/ai_request_commands.cpp
  commands/ai_settings_commands.cpp
  commands/ai_view_commands.cpp
  commands/contact_commands.cpp
  commands/conversation_commands.cpp
  commands/directory_commands.cpp
  commands/history_commands.cpp
  commands/message_commands.cpp
  commands/preference_commands.cpp
  commands/private_commands.cpp
  commands/profile_commands.cpp
  commands/read_commands.cpp
  commands/service_calls.cpp
  commands/session_commands.cpp
  commands/share_commands.cpp
  commands/sync_command.cpp
  commands/transfer_commands.cpp
  dispatch/dispatcher.cpp
  private_runtime/invitation_window.cpp
  private_runtime/private_runtime.cpp
  private_runtime/window_questions.cpp
  media/paste_commands.cpp
  state/desktop.cpp
  state/session.cpp
  state/window_events.cpp)
target_include_directories(pelnix_desktop PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(pelnix_desktop PUBLIC pelnix_core pelnix_media PRIVATE pelnix_warnings pelnix_images)
