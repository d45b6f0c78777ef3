/*
 * Opens GIO at run time and fills a table of function pointers, through which callers reach GIO
 * and GObject. The way in is library(): its first call runs load(), which opens the shared object
 * and sends one lookup per member through resolve(); later calls return the same table. A missing
 * library or function throws out of load(), so callers never get a partly filled table. The table
 * keeps no handle to close, and its pointers stay usable until the process ends.
 */
#include "platform/Gio.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "platform/Symbols.h"

// The member and the GIO function it is looked up as, side by side.
#define QUORVEL_GIO_RESOLVE(handle, library, member, function) resolve(handle, #function, library.member)

namespace Gio {
namespace {

// Turns a failed lookup into an exception that names the function. The type is deduced from the
// table member, but the name is only text: a line below that pairs a member with the wrong
// function still compiles.
template <typename Function>
void resolve(void* handle, const char* name, Function& into) {
    if (!Symbols::resolve(handle, name, into)) throw std::runtime_error(std::string("GIO: no ") + name);
}

// RTLD_NOW binds everything GIO itself needs here, so a broken installation fails at this point
// and not in the middle of a later call. RTLD_LOCAL keeps the symbols out of the global scope,
// which is why each lookup needs this handle.
Library load() {
    // GObject comes in as GIO's own dependency; a lookup through GIO's handle finds its functions too.
    void* handle = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    // dlerror() describes the latest failure, so it is read before any other dl call can replace
    // the text.
    if (!handle) throw std::runtime_error(std::string("GIO: ") + ::dlerror());
    Library gio;
    QUORVEL_GIO_RESOLVE(handle, gio, objectRef, g_object_ref);
    QUORVEL_GIO_RESOLVE(handle, gio, objectUnref, g_object_unref);
    QUORVEL_GIO_RESOLVE(handle, gio, signalConnect, g_signal_connect_data);
    QUORVEL_GIO_RESOLVE(handle, gio, signalDisconnect, g_signal_handler_disconnect);
    QUORVEL_GIO_RESOLVE(handle, gio, cancellableNew, g_cancellable_new);
    QUORVEL_GIO_RESOLVE(handle, gio, cancellableCancel, g_cancellable_cancel);
    QUORVEL_GIO_RESOLVE(handle, gio, ioErrorQuark, g_io_error_quark);
    QUORVEL_GIO_RESOLVE(handle, gio, dbusErrorIsRemote, g_dbus_error_is_remote_error);
    QUORVEL_GIO_RESOLVE(handle, gio, dbusErrorRemoteName, g_dbus_error_get_remote_error);
    QUORVEL_GIO_RESOLVE(handle, gio, busGet, g_bus_get);
    QUORVEL_GIO_RESOLVE(handle, gio, busGetFinish, g_bus_get_finish);
    QUORVEL_GIO_RESOLVE(handle, gio, busGetSync, g_bus_get_sync);
    QUORVEL_GIO_RESOLVE(handle, gio, connectionForAddress, g_dbus_connection_new_for_address_sync);
    QUORVEL_GIO_RESOLVE(handle, gio, setExitOnClose, g_dbus_connection_set_exit_on_close);
    QUORVEL_GIO_RESOLVE(handle, gio, call, g_dbus_connection_call);
    QUORVEL_GIO_RESOLVE(handle, gio, callFinish, g_dbus_connection_call_finish);
    QUORVEL_GIO_RESOLVE(handle, gio, callSync, g_dbus_connection_call_sync);
    QUORVEL_GIO_RESOLVE(handle, gio, callWithFds, g_dbus_connection_call_with_unix_fd_list);
    QUORVEL_GIO_RESOLVE(handle, gio, callWithFdsFinish, g_dbus_connection_call_with_unix_fd_list_finish);
    QUORVEL_GIO_RESOLVE(handle, gio, fdListGet, g_unix_fd_list_get);
    QUORVEL_GIO_RESOLVE(handle, gio, fdListSteal, g_unix_fd_list_steal_fds);
    QUORVEL_GIO_RESOLVE(handle, gio, nodeInfoFromXml, g_dbus_node_info_new_for_xml);
    QUORVEL_GIO_RESOLVE(handle, gio, registerObject, g_dbus_connection_register_object);
    QUORVEL_GIO_RESOLVE(handle, gio, unregisterObject, g_dbus_connection_unregister_object);
    QUORVEL_GIO_RESOLVE(handle, gio, invocationMessage, g_dbus_method_invocation_get_message);
    QUORVEL_GIO_RESOLVE(handle, gio, invocationReturn, g_dbus_method_invocation_return_value);
    QUORVEL_GIO_RESOLVE(handle, gio, invocationReturnError, g_dbus_method_invocation_return_dbus_error);
    QUORVEL_GIO_RESOLVE(handle, gio, messageFdList, g_dbus_message_get_unix_fd_list);
    QUORVEL_GIO_RESOLVE(handle, gio, managerNew, g_dbus_object_manager_client_new);
    QUORVEL_GIO_RESOLVE(handle, gio, managerNewFinish, g_dbus_object_manager_client_new_finish);
    QUORVEL_GIO_RESOLVE(handle, gio, managerNameOwner, g_dbus_object_manager_client_get_name_owner);
    QUORVEL_GIO_RESOLVE(handle, gio, managerObjects, g_dbus_object_manager_get_objects);
    QUORVEL_GIO_RESOLVE(handle, gio, managerInterface, g_dbus_object_manager_get_interface);
    QUORVEL_GIO_RESOLVE(handle, gio, objectInterface, g_dbus_object_get_interface);
    QUORVEL_GIO_RESOLVE(handle, gio, objectPath, g_dbus_object_get_object_path);
    QUORVEL_GIO_RESOLVE(handle, gio, cachedProperty, g_dbus_proxy_get_cached_property);
    return gio;
}

}  // namespace

// Threads that arrive during the first load wait for it and then share its result.
const Library& library() {
    // A load that throws leaves the static unset, and the next caller tries again.
    static const Library gio = load();
    return gio;
}

// A plain function, so its address can serve as a template argument, which a pointer held in the
// table cannot.
void unref(gpointer object) { library().objectUnref(object); }

}  // namespace Gio
