/*
 * Turns the shell's callback operations into awaitable ones: the callback owns the sending end of
 * a one-shot channel and the coroutine waits on the receiving end, so no thread is held meanwhile.
 */
#include "platform/shell.h"

#include "platform/oneshot.h"

namespace platform {

Task<bool> ask_message_dialog(Shell& shell, MessageDialog dialog) {
  auto [sender, receiver] = OneShot<bool>::make();
  shell.show_message_dialog(std::move(dialog),
                            [sender = std::move(sender)](bool confirmed) mutable { sender.send(confirmed); });
  auto answer = co_await receiver.recv();
  if (auto* confirmed = std::get_if<bool>(&answer)) co_return *confirmed;
  co_return false;
}

Task<std::optional<std::optional<std::string>>> ask_folder(Shell& shell) {
  auto [sender, receiver] = OneShot<std::optional<std::string>>::make();
  shell.pick_folder(
      [sender = std::move(sender)](std::optional<std::string> path) mutable { sender.send(std::move(path)); });
  auto answer = co_await receiver.recv();
  // The outer optional is filled whenever the picker answered: a cancel gives a filled outer one
  // with an empty inner one, and only a missing answer leaves the outer one empty.
  if (auto* path = std::get_if<std::optional<std::string>>(&answer)) co_return *path;
  co_return std::nullopt;
}

}  // namespace platform
