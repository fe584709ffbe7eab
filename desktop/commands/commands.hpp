/*
 * Fills one dispatcher with the commands of the whole application. A command source keeps its own
 * table of names and handlers and exposes it through a function declared here, and
 * add_all_commands calls these functions in turn on the dispatcher it is given. A new family needs
 * both a declaration and a call in that list: with the declaration alone the program still builds,
 * but the family's commands are not registered.
 */
#pragma once

// Each family of commands registers itself with the dispatcher.

#include "desktop/commands/command_env.hpp"

namespace pelnix::desktop {

void add_session_commands(Dispatcher& dispatcher);
void add_preference_commands(Dispatcher& dispatcher);
void add_sync_command(Dispatcher& dispatcher);
void add_message_commands(Dispatcher& dispatcher);
void add_history_commands(Dispatcher& dispatcher);
void add_directory_commands(Dispatcher& dispatcher);
void add_read_commands(Dispatcher& dispatcher);
void add_contact_commands(Dispatcher& dispatcher);
void add_profile_commands(Dispatcher& dispatcher);
void add_conversation_commands(Dispatcher& dispatcher);
void add_ai_view_commands(Dispatcher& dispatcher);
void add_ai_settings_commands(Dispatcher& dispatcher);
void add_ai_request_commands(Dispatcher& dispatcher);
void add_transfer_commands(Dispatcher& dispatcher);
void add_share_commands(Dispatcher& dispatcher);
void add_private_commands(Dispatcher& dispatcher);
void add_paste_commands(Dispatcher& dispatcher);  // desktop/commands/paste_commands.cpp
void add_notice_commands(Dispatcher& dispatcher);
#ifdef PELNIX_TEST_SEAMS
void add_seam_commands(Dispatcher& dispatcher);
#endif

// Every command of the application.
inline void add_all_commands(Dispatcher& dispatcher) {
  add_session_commands(dispatcher);
  add_preference_commands(dispatcher);
  add_sync_command(dispatcher);
  add_message_commands(dispatcher);
  add_history_commands(dispatcher);
  add_directory_commands(dispatcher);
  add_read_commands(dispatcher);
  add_contact_commands(dispatcher);
  add_profile_commands(dispatcher);
  add_conversation_commands(dispatcher);
  add_ai_view_commands(dispatcher);
  add_ai_settings_commands(dispatcher);
  add_ai_request_commands(dispatcher);
  add_transfer_commands(dispatcher);
  add_share_commands(dispatcher);
  add_private_commands(dispatcher);
  add_paste_commands(dispatcher);
  add_notice_commands(dispatcher);
#ifdef PELNIX_TEST_SEAMS
  // The declaration above sits under the same condition, so the two must change together: a call
  // outside it would not compile in a build without PELNIX_TEST_SEAMS.
  add_seam_commands(dispatcher);
#endif
}

}  // namespace pelnix::desktop
