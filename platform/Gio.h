#pragma once
// GIO and GObject, loaded the first time the system bus, Bluetooth or the
// keyring is needed. A send to a typed address needs none of them; linked
// directly, they and the five libraries GIO brings cost every start of every
// program a sixth of its page faults, with GObject's type system set up on
// top. Where the libraries cannot be loaded, the first use throws
// std::runtime_error.
//
// Include this header in place of <gio/gio.h>: it makes GLib's cast macros
// (G_DBUS_PROXY and the like) plain casts, as their checked form would call
// into GObject without going through the loader.
#ifndef G_DISABLE_CAST_CHECKS
#define G_DISABLE_CAST_CHECKS
#endif
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace Gio {

struct Library {
    // GObject
    decltype(&g_object_ref) objectRef = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    decltype(&g_signal_connect_data) signalConnect = nullptr;
    decltype(&g_signal_handler_disconnect) signalDisconnect = nullptr;
    // Cancellation and errors
    decltype(&g_cancellable_new) cancellableNew = nullptr;
    decltype(&g_cancellable_cancel) cancellableCancel = nullptr;
    decltype(&g_io_error_quark) ioErrorQuark = nullptr;
    decltype(&g_dbus_error_is_remote_error) dbusErrorIsRemote = nullptr;
    decltype(&g_dbus_error_get_remote_error) dbusErrorRemoteName = nullptr;
    // Bus connections and calls
    decltype(&g_bus_get) busGet = nullptr;
    decltype(&g_bus_get_finish) busGetFinish = nullptr;
    decltype(&g_bus_get_sync) busGetSync = nullptr;
    decltype(&g_dbus_connection_new_for_address_sync) connectionForAddress = nullptr;
    decltype(&g_dbus_connection_set_exit_on_close) setExitOnClose = nullptr;
    decltype(&g_dbus_connection_call) call = nullptr;
    decltype(&g_dbus_connection_call_finish) callFinish = nullptr;
    decltype(&g_dbus_connection_call_sync) callSync = nullptr;
    decltype(&g_dbus_connection_call_with_unix_fd_list) callWithFds = nullptr;
    decltype(&g_dbus_connection_call_with_unix_fd_list_finish) callWithFdsFinish = nullptr;
    decltype(&g_unix_fd_list_get) fdListGet = nullptr;
    decltype(&g_unix_fd_list_steal_fds) fdListSteal = nullptr;
    // Objects exported to the bus and the calls they answer
    decltype(&g_dbus_node_info_new_for_xml) nodeInfoFromXml = nullptr;
    decltype(&g_dbus_connection_register_object) registerObject = nullptr;
    decltype(&g_dbus_connection_unregister_object) unregisterObject = nullptr;
    decltype(&g_dbus_method_invocation_get_message) invocationMessage = nullptr;
    decltype(&g_dbus_method_invocation_return_value) invocationReturn = nullptr;
    decltype(&g_dbus_method_invocation_return_dbus_error) invocationReturnError = nullptr;
    decltype(&g_dbus_message_get_unix_fd_list) messageFdList = nullptr;
    // Objects of another program (BlueZ)
    decltype(&g_dbus_object_manager_client_new) managerNew = nullptr;
    decltype(&g_dbus_object_manager_client_new_finish) managerNewFinish = nullptr;
    decltype(&g_dbus_object_manager_client_get_name_owner) managerNameOwner = nullptr;
    decltype(&g_dbus_object_manager_get_objects) managerObjects = nullptr;
    decltype(&g_dbus_object_manager_get_interface) managerInterface = nullptr;
    decltype(&g_dbus_object_get_interface) objectInterface = nullptr;
    decltype(&g_dbus_object_get_object_path) objectPath = nullptr;
    decltype(&g_dbus_proxy_get_cached_property) cachedProperty = nullptr;
};

// Loaded once and kept for the life of the process, as a linked library
// would be. Any thread.
const Library& library();

// Drops a reference to a GObject, for Owned<T, Gio::unref>.
void unref(gpointer object);

}  // namespace Gio
