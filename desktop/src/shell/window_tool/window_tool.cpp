// What a person does to a top-level window, for the display tests, on the
// display of $DISPLAY:
//   window_tool state TITLE   prints "<width>x<height> viewable|unmapped" of
//                             the client window with that title (exit 1 when
//                             there is none)
//   window_tool close TITLE   asks it to close, as a window manager's close
//                             button does (WM_DELETE_WINDOW)
//   window_tool ctrl-q TITLE  focuses it and types Ctrl+Q
//   window_tool alt-home TITLE  focuses it and types Alt+Home
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

bool has_delete_protocol(Display* dpy, Window w, Atom wm_delete) {
  Atom* protocols = nullptr;
  int n = 0;
  if (XGetWMProtocols(dpy, w, &protocols, &n) == 0) return false;
  bool found = false;
  for (int i = 0; i < n; ++i) found = found || protocols[i] == wm_delete;
  XFree(protocols);
  return found;
}

// The client window (one that takes WM_DELETE_WINDOW) titled `title`, at any
// depth below `w`.
std::optional<Window> find_client(Display* dpy, Window w, const std::string& title,
                                  Atom wm_delete) {
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) != 0 && name != nullptr) {
    bool same = title == name;
    XFree(name);
    if (same && has_delete_protocol(dpy, w, wm_delete)) return w;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) found = find_client(dpy, children[i], title, wm_delete);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ctrl_q = argc == 3 && std::strcmp(argv[1], "ctrl-q") == 0;
  const bool alt_home = argc == 3 && std::strcmp(argv[1], "alt-home") == 0;
  if (argc != 3 || (std::strcmp(argv[1], "state") != 0 && std::strcmp(argv[1], "close") != 0 &&
                    !ctrl_q && !alt_home)) {
    std::fprintf(stderr, "usage: window_tool state|close|ctrl-q|alt-home TITLE\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "window_tool: cannot open the display\n");
    return 2;
  }
  Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  std::optional<Window> w = find_client(dpy, DefaultRootWindow(dpy), argv[2], wm_delete);
  int rc = 0;
  if (!w) {
    std::fprintf(stderr, "window_tool: no window titled %s\n", argv[2]);
    rc = 1;
  } else if (std::strcmp(argv[1], "state") == 0) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, *w, &a);
    std::printf("%dx%d %s\n", a.width, a.height,
                a.map_state == IsViewable ? "viewable" : "unmapped");
  } else if (ctrl_q || alt_home) {
    // Typed as a user would, through the server's input (XTest): the window
    // gets the focus, then the keys.
    XSetInputFocus(dpy, *w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    const KeyCode mod = XKeysymToKeycode(dpy, ctrl_q ? XK_Control_L : XK_Alt_L);
    const KeyCode key = XKeysymToKeycode(dpy, ctrl_q ? XK_q : XK_Home);
    XTestFakeKeyEvent(dpy, mod, True, 0);
    XTestFakeKeyEvent(dpy, key, True, 0);
    XTestFakeKeyEvent(dpy, key, False, 0);
    XTestFakeKeyEvent(dpy, mod, False, 0);
    XSync(dpy, False);
  } else {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(wm_delete);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, *w, False, NoEventMask, &e);
    XFlush(dpy);
  }
  XCloseDisplay(dpy);
  return rc;
}
