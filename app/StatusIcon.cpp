/*
 * Offers a status icon and its menu to the desktop as two D-Bus objects on one connection. The
 * constructor exports both and watches for the desktop's watcher, which is told of the icon each
 * time it appears. Calls from the host arrive in the static handlers, and clicks from either
 * object end in clicked, which runs the matching action. The menu is not stored: it is built from
 * waiting_ whenever the host asks, and revision_ tells the host that an earlier copy is out of
 * date.
 */
#include "app/StatusIcon.h"

#include <string>

namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* menuPath = "/StatusNotifierItem/Menu";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

// The order of the two interfaces matters, as the constructor takes them by index: 0 is the item,
// 1 the menu. GDBus checks incoming calls against this text, so the handlers can unpack arguments
// without testing their types; a changed signature here needs the same change in the handler's
// format string.
constexpr const char* interfaces = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
  </interface>
</node>)xml";

// Parsed at the first call and kept for the rest of the program, as the registrations refer to its
// interface entries.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(interfaces, nullptr);
    return info;
}

}  // namespace

// Without a bus the three ids stay 0, and the icon's other methods then send nothing.
StatusIcon::StatusIcon(GDBusConnection* bus, Actions actions) : bus_(bus), actions_(std::move(actions)) {
    if (!bus_ || !introspection()) return;
    g_object_ref(bus_);
    // The third entry, the property setter, is null because the XML declares each property
    // read-only.
    static const GDBusInterfaceVTable item{onItemCall, onItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menu{onMenuCall, onMenuProperty, nullptr, {}};
    item_ = g_dbus_connection_register_object(bus_, itemPath, introspection()->interfaces[0], &item, this, nullptr,
                                              nullptr);
    menu_ = g_dbus_connection_register_object(bus_, menuPath, introspection()->interfaces[1], &menu, this, nullptr,
                                              nullptr);
    // Registered whenever a host's watcher is (or comes) on the bus.
    watch_ = g_bus_watch_name_on_connection(bus_, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, onWatcher, nullptr, this,
                                            nullptr);
}

// An id of 0 means that step never succeeded and has nothing to undo. The handlers hold this
// object's bare pointer, so they are removed here before it goes, and the bus is released last
// because the calls above still use it.
StatusIcon::~StatusIcon() {
    if (!bus_) return;
    if (watch_) g_bus_unwatch_name(watch_);
    if (item_) g_dbus_connection_unregister_object(bus_, item_);
    if (menu_) g_dbus_connection_unregister_object(bus_, menu_);
    g_object_unref(bus_);
}

// Runs for a watcher that is already there and again for each new owner of the name, since a
// restarted watcher knows nothing of earlier icons. The connection's unique name, in the form
// ":1.57", identifies the program, so it need not own a name of its own. No reply is awaited: a
// refusal changes nothing here.
void StatusIcon::onWatcher(GDBusConnection* bus, const char*, const char*, gpointer) {
    const char* self = g_dbus_connection_get_unique_name(bus);
    if (!self) return;
    g_dbus_connection_call(bus, watcherName, "/StatusNotifierWatcher", watcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// The ids come from the host as it sends them; one that matches no entry, the root's 0 included,
// does nothing.
void StatusIcon::clicked(int item) {
    if (item == showItem || item == waitingItem) actions_.show();
    if (item == sendItem) actions_.send();
    if (item == quitItem) actions_.quit();
}

// The order here is the order in the menu, not that of the ids: 4, 1, 3, 2 while offers wait,
// otherwise 1, 3, 2.
std::vector<int> StatusIcon::entries() const {
    if (waiting_ > 0) return {waitingItem, showItem, sendItem, quitItem};
    return {showItem, sendItem, quitItem};
}

void StatusIcon::setWaiting(int count) {
    // An unchanged count must not raise the revision, or the host would fetch the same menu again.
    if (count == waiting_) return;
    waiting_ = count;
    // Raised before the signal, so that a GetLayout sent in answer to it carries the same number.
    // A first change from 0 to 2 offers makes the revision 2 and emits (2, 0), where 0 is the
    // root: the whole menu is to be read again.
    ++revision_;
    if (menu_) {
        g_dbus_connection_emit_signal(bus_, nullptr, menuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                      g_variant_new("(ui)", revision_, 0), nullptr);
    }
}

// One menu entry's properties; the root (0) only says it has children.
GVariant* StatusIcon::entryProperties(int id) const {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&properties);
    }
    std::string label = "Завершить Quorvel";
    if (id == showItem) label = "Показать Quorvel";
    if (id == sendItem) label = "Отправить файлы…";
    // The number is part of the text, so with 3 offers waiting the label ends in ": 3", and a
    // change from 3 to 4 needs a new layout although the entries stay the same.
    if (id == waitingItem) label = "Ожидают ответа: " + std::to_string(waiting_);
    g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&properties);
}

// Builds an entry and what lies below it. Only the root has children, so the recursion ends after
// one level. The result is a floating reference, which the message or builder that receives it
// takes over; nobody unrefs it.
GVariant* StatusIcon::layout(int id) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0) {
        for (int child : entries()) g_variant_builder_add(&children, "v", layout(child));
    }
    // The "@" passes a finished value, while the plain "av" takes the builder itself and closes
    // it, so there is no g_variant_builder_end for children.
    return g_variant_new("(i@a{sv}av)", id, entryProperties(id), &children);
}

void StatusIcon::onItemCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer self) {
    const std::string name = method;
    // A click on the icon shows the window; the menu is the host's to open.
    if (name == "Activate" || name == "SecondaryActivate") static_cast<StatusIcon*>(self)->clicked(showItem);
    // Each call gets this empty reply, also ContextMenu and Scroll, which do nothing; without it
    // the caller would wait until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusIcon::onItemProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                     GError**, gpointer) {
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("Communications");
    if (name == "Id") return g_variant_new_string("quorvel");
    if (name == "Title") return g_variant_new_string("Quorvel");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "IconName") return g_variant_new_string("quorvel");
    // With FALSE the host sends Activate for a plain click instead of opening the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(menuPath);
    if (name == "ToolTip") {
        // The fields are icon name, icon pictures, title and text. The picture list is empty
        // because the icon is given by name, but it still needs its exact type.
        return g_variant_new("(s@a(iiay)ss)", "quorvel", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             "Quorvel", "Принимает файлы от устройств рядом");
    }
    // Not reached through GDBus, which asks only for properties that the XML declares, and those
    // are all handled above. A property added there needs a line here.
    return nullptr;
}

// Each branch answers the invocation once and returns at once; a second answer to the same call
// would be an error.
void StatusIcon::onMenuCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    const std::string name = method;
    auto* self = static_cast<StatusIcon*>(data);
    if (name == "GetLayout") {
        // Only the parent id is read. The depth and the property names are left aside, as the tree
        // is one level deep and its entries have few properties.
        gint32 parent = 0;
        g_variant_get_child(parameters, 0, "i", &parent);
        return g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent)));
    }
    if (name == "GetGroupProperties") {
        GVariantBuilder result;
        g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
        g_autoptr(GVariant) ids = g_variant_get_child_value(parameters, 0);
        for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
            gint32 id = 0;
            g_variant_get_child(ids, i, "i", &id);
            // One result for each id asked for, in the order of the request, each with the full
            // set of properties.
            g_variant_builder_add(&result, "(i@a{sv})", id, self->entryProperties(id));
        }
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
    }
    if (name == "GetProperty") {
        gint32 id = 0;
        const char* property = nullptr;
        // "&s" lends a pointer into parameters instead of copying, so property is not freed and
        // must not be kept after this call.
        g_variant_get(parameters, "(i&s)", &id, &property);
        g_autoptr(GVariant) all = self->entryProperties(id);
        GVariant* value = g_variant_lookup_value(all, property, nullptr);
        // The reply has to hold some value, so a property the entry lacks, such as "icon-name", is
        // answered with an empty string.
        if (!value) value = g_variant_new_string("");
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }
    if (name == "Event") {
        gint32 id = 0;
        const char* event = nullptr;
        // The two null pointers skip the event's data and timestamp. Other events, such as
        // "hovered", are answered but have no effect.
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        if (std::string(event) == "clicked") self->clicked(id);
        return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (name == "EventGroup") {
        g_autoptr(GVariantIter) events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        gint32 id = 0;
        const char* event = nullptr;
        // Clicks run in the order they were sent, before the reply leaves. The loop uses self
        // again after each action, so an action must not destroy the icon.
        while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr))
            if (std::string(event) == "clicked") self->clicked(id);
        return g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
    // Nothing has to be refreshed at opening time, as setWaiting has already announced each
    // change.
    if (name == "AboutToShow") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    if (name == "AboutToShowGroup") {
        GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
        GVariant* noErrors = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", none, noErrors));
    }
    // Each method in the XML has its branch above. One added there without a branch ends here, and
    // its caller gets an error instead of a wait.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* StatusIcon::onMenuProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                     GError**, gpointer) {
    const std::string name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    // The entries carry no icons, so no further icon folders are named.
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}
