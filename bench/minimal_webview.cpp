// The floor that WebKitGTK itself costs: a bare GTK window holding one web view that shows an
// empty page from a custom scheme; the page posts one message at load, and the program writes
// "first page message" on standard error when it arrives. Run by window_bench beside the real
// program; it stays open until it is killed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* PAGE =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>minimal</title></head><body>"
    "<script>window.webkit.messageHandlers.bench.postMessage('ready');</script></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) noexcept {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(PAGE, static_cast<gssize>(std::strlen(PAGE)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(PAGE)),
                                   "text/html");
  g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, JSCValue*, gpointer) noexcept {
  std::fputs("first page message\n", stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", &serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(&on_message), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
