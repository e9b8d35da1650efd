// Asks a window to close the way a window manager's close button does: the
// WM_DELETE_WINDOW client message of the window's WM_PROTOCOLS, on the
// display of $DISPLAY.
//   zelora_wmclose WINDOW_ID     (decimal, or hexadecimal with 0x)
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Waits for the server's reply. The 0 asks it to create the atom if it does not exist yet, so
// XCB_ATOM_NONE here means that the request failed.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t result = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zelora_wmclose WINDOW_ID\n");
        return 2;
    }
    char* end = nullptr;
    // Base 0 takes the base from the prefix: 0x10 is 16, and a leading 0 means octal, so 010 is 8.
    const unsigned long id = std::strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || id == 0) {
        std::fprintf(stderr, "zelora_wmclose: not a window id: %s\n", argv[1]);
        return 2;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "zelora_wmclose: cannot open the display\n");
        // xcb_connect() returns an object even on failure, and it still has to be released.
        xcb_disconnect(connection);
        return 1;
    }
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    // The data is read as 32-bit words: the protocol first, then the time, with the rest left
    // zero.
    message.format = 32;
    message.window = static_cast<xcb_window_t>(id);
    message.type = atom(connection, "WM_PROTOCOLS");
    message.data.data32[0] = atom(connection, "WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_void_cookie_t sent =
        xcb_send_event_checked(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                               reinterpret_cast<const char*>(&message));
    // Waits for the server's verdict, so the event is out before the disconnect. Status 0 means it
    // was accepted, not that the window closed.
    xcb_generic_error_t* error = xcb_request_check(connection, sent);
    const int status = error == nullptr ? 0 : 1;
    if (error != nullptr) std::fprintf(stderr, "zelora_wmclose: no window %s\n", argv[1]);
    std::free(error);
    xcb_disconnect(connection);
    return status;
}
