// Runs under a private X server (see ../CMakeLists.txt): the update offer's
// dialog on a GTK main loop of its own thread, the way the shell runs it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/src/shell/update_check.h"
#include "util/async/async.h"
#include "util/async/runtime.h"

namespace korvel::desktop {
namespace {

using namespace std::chrono_literals;

// Runs `f` on the main loop and waits (bounded) for its answer.
template <typename T>
std::optional<T> on_loop(std::function<T()> f) {
  auto promise = std::make_shared<std::promise<T>>();
  auto* job = new std::function<void()>([f = std::move(f), promise] { promise->set_value(f()); });
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  auto future = promise->get_future();
  if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

GtkWidget* offer_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Update available") == 0 &&
        gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

bool wait_for_dialog() {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    auto shown = on_loop<bool>([] { return offer_dialog() != nullptr; });
    if (shown && *shown) return true;
  }
  return false;
}

TEST(UpdateOffer, OpensOverTheMainWindowIsAnsweredThroughTheDialogAndNeverHoldsTheLoop) {
  GMainLoop* loop = nullptr;
  std::promise<void> loop_ended;
  std::promise<void> ready;
  std::thread ui([&] {
    gtk_init(nullptr, nullptr);
    loop = g_main_loop_new(nullptr, FALSE);
    ready.set_value();
    g_main_loop_run(loop);
    loop_ended.set_value();
  });
  ready.get_future().wait();
  async::Runtime rt(1);

  // "Install" resolves the offer with true. The dialog belongs to the main
  // window, so a window manager keeps it above.
  auto main_window = on_loop<GtkWidget*>([] {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), "Korvel");
    gtk_widget_show(w);
    return w;
  });
  ASSERT_TRUE(main_window.has_value());
  auto installed = std::async(std::launch::async, [&] {
    return rt.block_on(offer_update_install("Korvel 9 is available", GTK_WINDOW(*main_window)));
  });
  ASSERT_TRUE(wait_for_dialog());
  EXPECT_EQ(on_loop<GtkWindow*>([] { return gtk_window_get_transient_for(GTK_WINDOW(offer_dialog())); }),
            GTK_WINDOW(*main_window));
  EXPECT_EQ(on_loop<bool>([] {
              gtk_dialog_response(GTK_DIALOG(offer_dialog()), GTK_RESPONSE_ACCEPT);
              return true;
            }),
            true);
  ASSERT_EQ(installed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(installed.get());
  EXPECT_EQ(on_loop<bool>([] { return offer_dialog() == nullptr; }), true);

  // An offer left open never holds the main loop: quitting it (the tray's
  // Quit, SIGTERM at logout) ends it at once, the dialog still unanswered.
  auto pending = std::async(std::launch::async, [&] {
    return rt.block_on(offer_update_install("Korvel 10 is available"));
  });
  ASSERT_TRUE(wait_for_dialog());
  g_main_context_invoke(
      nullptr,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  const bool ended = loop_ended.get_future().wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the open offer held the main loop";
  if (!ended) {
    ui.detach();
    std::_Exit(1);  // the loop is stuck in the dialog: nothing more can end it
  }
  ui.join();
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "unanswered offers stay open";
  rt.shutdown(std::chrono::milliseconds(500));
  pending.wait();
}

}  // namespace
}  // namespace korvel::desktop
