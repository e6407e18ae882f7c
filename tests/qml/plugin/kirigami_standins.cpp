/*
 * Implements the attached Theme, FormData and PageStack objects and the ColumnView item declared
 * in the header, and registers them with the QML engine through a plugin. Theme and PageStack
 * answer by walking up from their attachee. At each step they go to the visual parent item where
 * there is one, else to the QObject owner, and they consult only attached objects that already
 * exist on the way. Theme hands back fixed colours chosen by the resolved colour set. It
 * re-announces them to the attachee's whole item subtree whenever the set, the inherit flag or the
 * attachee's parent changes. PageStack forwards push, replace, pop and clear by name to whatever
 * stack item it resolves, through Qt's meta-object invocation, while FormData and ColumnView only
 * store values and signal changes.
 */
#include "kirigami_standins.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QQmlExtensionPlugin>
#include <array>

namespace orvik::standins {

namespace {

// The object whose colour set an object inherits: the visual parent of an item, else the owner.
QObject* theme_parent(QObject* object) {
    if (auto* item = qobject_cast<QQuickItem*>(object)) {
        if (item->parentItem() != nullptr) {
            return item->parentItem();
        }
    }
    return object->parent();
}

// Looks up the Theme already attached to object without creating one, since create is false, so
// walking ancestors never attaches new themes to them; the result is null where no Theme was
// attached.
Theme* existing_theme(QObject* object) {
    return qobject_cast<Theme*>(qmlAttachedPropertiesObject<Theme>(object, false));
}

// Breeze-like colours of one colour set.
struct Palette {
    // Each field is a colour name that QColor parses; text, background and alternate feed
    // textColor, backgroundColor and alternateBackgroundColor respectively.
    const char* text;
    const char* background;
    const char* alternate;
};

// Indexes the table by the enum's integer value, so the rows must stay in the order of
// Theme::ColorSet, View being 0 and Header 6; std::array::at throws std::out_of_range for any
// value of 7 or more.
Palette palette_of(Theme::ColorSet set) {
    static constexpr std::array<Palette, 7> palettes{{
        {"#232629", "#ffffff", "#f7f7f7"},  // View
        {"#232629", "#eff0f1", "#e3e5e7"},  // Window
        {"#232629", "#fcfcfc", "#eff0f1"},  // Button
        {"#ffffff", "#3daee9", "#1d99f3"},  // Selection
        {"#fcfcfc", "#31363b", "#4d4d4d"},  // Tooltip
        {"#fcfcfc", "#2a2e32", "#1b1e20"},  // Complementary
        {"#232629", "#dee0e2", "#eff0f1"},  // Header
    }};
    return palettes.at(static_cast<std::size_t>(set));
}

// Parses the name, then replaces only the alpha channel: with 0.2 the colour keeps its RGB and
// becomes 20% opaque.
QColor with_alpha(const char* name, double alpha) {
    QColor color(name);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Recognises a page stack by its shape rather than its type: any object whose meta-object has all
// three properties depth, currentItem and items counts, whatever its class.
bool is_page_stack(const QObject* object) {
    const QMetaObject* meta = object->metaObject();
    return meta->indexOfProperty("depth") >= 0 && meta->indexOfProperty("currentItem") >= 0 &&
           meta->indexOfProperty("items") >= 0;
}

// Matches by class name through QObject::inherits, so any subclass of QQuickStackView matches as
// well.
bool is_stack_view(const QObject* object) {
    return object->inherits("QQuickStackView");
}

}  // namespace

// --- Theme ---

Theme::Theme(QObject* attachee) : QObject(attachee) {
    // Only an item has a visual parent that can change; when it does, the resolved colour set may
    // change, so this theme and its subtree re-announce themselves. A non-item attachee gets no
    // such connection.
    if (auto* item = qobject_cast<QQuickItem*>(attachee)) {
        connect(item, &QQuickItem::parentChanged, this, &Theme::propagate);
    }
}

// Called by the QML engine the first time Theme is used on object; the new Theme becomes a QObject
// child of object, which owns it.
Theme* Theme::qmlAttachedProperties(QObject* object) {
    return new Theme(object);
}

Theme::ColorSet Theme::colorSet() const {
    // A set given explicitly, or a theme that refuses to inherit, answers from its own set_; a
    // non-inheriting theme without an explicit set therefore reports the default Window.
    if (explicit_set_ || !inherit_) {
        return set_;
    }
    // Walks up from the attachee, not from this Theme, and stops at the first ancestor theme that
    // decides its own set; ancestors without a theme, or whose theme just inherits, are passed
    // over. Example: a Label inside a Rectangle whose theme set Complementary resolves to
    // Complementary, so dark() is true for it.
    for (QObject* up = theme_parent(parent()); up != nullptr; up = theme_parent(up)) {
        if (const Theme* theme = existing_theme(up);
            theme != nullptr && (theme->explicit_set_ || !theme->inherit_)) {
            return theme->set_;
        }
    }
    // No ancestor decided, so the default Window applies.
    return Window;
}

void Theme::setColorSet(ColorSet set) {
    // Stays true from now on, since no setter clears it, so a theme once set never inherits its
    // colour set again.
    explicit_set_ = true;
    set_ = set;
    propagate();
}

void Theme::setColorGroup(ColorGroup group) {
    group_ = group;
    emit colorsChanged();
}

void Theme::setInherit(bool inherit) {
    // inherit_ decides whether colorSet() consults ancestors, so this theme and every theme below
    // must be re-read.
    inherit_ = inherit;
    emit inheritChanged();
    propagate();
}

// Emits for this theme first, then visits every descendant item of the attachee and emits for each
// one that already has a Theme attached. Descendants with their own explicit set are notified too,
// though their values stay the same. A non-item attachee has no children to visit.
void Theme::propagate() {
    emit colorSetChanged();
    emit colorsChanged();
    auto* item = qobject_cast<QQuickItem*>(parent());
    if (item == nullptr) {
        return;
    }
    QList<QQuickItem*> pending = item->childItems();
    while (!pending.isEmpty()) {
        QQuickItem* child = pending.takeLast();
        if (Theme* theme = existing_theme(child)) {
            emit theme->colorSetChanged();
            emit theme->colorsChanged();
        }
        // Taking from the end and appending grandchildren makes the list a stack, so the whole
        // subtree is covered depth first without recursion.
        pending.append(child->childItems());
    }
}

// Only Tooltip and Complementary count as dark; this picks between the two fixed variants of
// disabledTextColor, linkColor and separatorColor.
bool Theme::dark() const {
    const ColorSet set = colorSet();
    return set == Tooltip || set == Complementary;
}

QColor Theme::textColor() const {
    // Resolves the colour set on every read, so after colorsChanged a binding picks up whatever
    // the ancestors now decide.
    return QColor(palette_of(colorSet()).text);
}
QColor Theme::disabledTextColor() const {
    return dark() ? QColor("#7f8c8d") : QColor("#a0a2a4");
}
QColor Theme::highlightedTextColor() const {
    return QColor("#ffffff");
}
QColor Theme::activeTextColor() const {
    return QColor("#3daee9");
}
QColor Theme::linkColor() const {
    return dark() ? QColor("#1d99f3") : QColor("#2980b9");
}
QColor Theme::visitedLinkColor() const {
    return QColor("#9b59b6");
}
QColor Theme::negativeTextColor() const {
    return QColor("#da4453");
}
QColor Theme::neutralTextColor() const {
    return QColor("#f67400");
}
QColor Theme::positiveTextColor() const {
    return QColor("#27ae60");
}
QColor Theme::backgroundColor() const {
    return QColor(palette_of(colorSet()).background);
}
QColor Theme::alternateBackgroundColor() const {
    return QColor(palette_of(colorSet()).alternate);
}
QColor Theme::highlightColor() const {
    return QColor("#3daee9");
}
QColor Theme::activeBackgroundColor() const {
    return with_alpha("#3daee9", 0.2);
}
QColor Theme::linkBackgroundColor() const {
    return with_alpha("#2980b9", 0.2);
}
QColor Theme::visitedLinkBackgroundColor() const {
    return with_alpha("#9b59b6", 0.2);
}
QColor Theme::negativeBackgroundColor() const {
    return with_alpha("#da4453", 0.2);
}
QColor Theme::neutralBackgroundColor() const {
    return with_alpha("#f67400", 0.2);
}
QColor Theme::positiveBackgroundColor() const {
    return with_alpha("#27ae60", 0.2);
}
QColor Theme::focusColor() const {
    return QColor("#3daee9");
}
QColor Theme::hoverColor() const {
    return QColor("#93cee9");
}
QColor Theme::separatorColor() const {
    return dark() ? QColor("#4d4d4d") : QColor("#d1d3d5");
}

QFont Theme::defaultFont() const {
    return QGuiApplication::font();
}

QFont Theme::smallFont() const {
    QFont font = QGuiApplication::font();
    // pointSizeF() is -1 when the application font is sized in pixels, and such a font is returned
    // unchanged; a 10 pt font becomes 8 pt.
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * 0.8);
    }
    return font;
}

QFont Theme::fixedWidthFont() const {
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

// --- FormData ---

void FormData::setLabel(const QString& label) {
    // FormData setters store the value and always emit, even when the value is unchanged.
    label_ = label;
    emit labelChanged();
}

void FormData::setLabelAlignment(int alignment) {
    label_alignment_ = alignment;
    emit labelAlignmentChanged();
}

void FormData::setIsSection(bool section) {
    is_section_ = section;
    emit isSectionChanged();
}

void FormData::setCheckable(bool checkable) {
    checkable_ = checkable;
    emit checkableChanged();
}

void FormData::setChecked(bool checked) {
    checked_ = checked;
    emit checkedChanged();
}

void FormData::setEnabled(bool enabled) {
    enabled_ = enabled;
    emit enabledChanged();
}

void FormData::setBuddyFor(QQuickItem* item) {
    // The field is a QPointer, so buddyFor reads null once the item is destroyed; no signal is
    // emitted at that moment.
    buddy_for_ = item;
    emit buddyForChanged();
}

// --- PageStack ---

PageStack::PageStack(QObject* attachee) : QObject(attachee) {
    if (auto* item = qobject_cast<QQuickItem*>(attachee)) {
        // A new visual parent may put the item under another stack, so bindings on pageStack are
        // told to re-read; nothing is cached.
        connect(item, &QQuickItem::parentChanged, this, &PageStack::pageStackChanged);
    }
}

QQuickItem* PageStack::pageStack() const {
    // An explicitly set stack wins until it is destroyed; the QPointer then reads null and the
    // search below takes over again.
    if (explicit_stack_ != nullptr) {
        return explicit_stack_;
    }
    // Walks the same ancestor chain as Theme. At each ancestor it first checks whether the
    // ancestor itself is a stack, then whether it carries an attached PageStack with an explicit
    // stack, so an explicit assignment higher up reaches the items below it.
    for (QObject* up = theme_parent(parent()); up != nullptr; up = theme_parent(up)) {
        if (auto* item = qobject_cast<QQuickItem*>(up);
            item != nullptr && (is_page_stack(item) || is_stack_view(item))) {
            return item;
        }
        if (auto* attached =
                qobject_cast<PageStack*>(qmlAttachedPropertiesObject<PageStack>(up, false));
            attached != nullptr && attached->explicit_stack_ != nullptr) {
            return attached->explicit_stack_;
        }
    }
    // No stack was found on the way up; the forwarding methods then warn and return an invalid
    // QVariant.
    return nullptr;
}

void PageStack::setPageStack(QQuickItem* stack) {
    explicit_stack_ = stack;
    emit pageStackChanged();
}

// Shared body of push and replace. It resolves the stack anew on each call, then invokes method by
// name with two QVariant arguments and a QVariant return, so the stack must offer a method of
// exactly that shape. When the invocation fails, a warning is logged and result stays invalid.
QVariant PageStack::call(const char* method, const QVariant& page, const QVariant& properties) {
    QQuickItem* stack = pageStack();
    if (stack == nullptr) {
        qWarning("PageStack: no page stack above this item");
        return {};
    }
    QVariant result;
    if (!QMetaObject::invokeMethod(stack, method, Q_RETURN_ARG(QVariant, result),
                                   Q_ARG(QVariant, page), Q_ARG(QVariant, properties))) {
        qWarning("PageStack: the page stack has no %s(page, properties)", method);
    }
    return result;
}

QVariant PageStack::push(const QVariant& page, const QVariant& properties) {
    return call("push", page, properties);
}

QVariant PageStack::replace(const QVariant& page, const QVariant& properties) {
    return call("replace", page, properties);
}

// Same pattern as call but with a single argument; an invalid page is passed along as it is, and
// its meaning is left to the stack's pop.
QVariant PageStack::pop(const QVariant& page) {
    QQuickItem* stack = pageStack();
    if (stack == nullptr) {
        qWarning("PageStack: no page stack above this item");
        return {};
    }
    QVariant result;
    if (!QMetaObject::invokeMethod(stack, "pop", Q_RETURN_ARG(QVariant, result),
                                   Q_ARG(QVariant, page))) {
        qWarning("PageStack: the page stack has no pop(page)");
    }
    return result;
}

void PageStack::clear() {
    if (QQuickItem* stack = pageStack()) {
        // No return value is asked for, and a failed invocation is ignored without a warning, just
        // as a missing stack is.
        QMetaObject::invokeMethod(stack, "clear");
    }
}

// --- ColumnView ---

void ColumnView::setColumnResizeMode(ColumnResizeMode mode) {
    // ColumnView setters emit only on an actual change, unlike FormData's.
    if (mode_ != mode) {
        mode_ = mode;
        emit columnResizeModeChanged();
    }
}

void ColumnView::setColumnWidth(qreal width) {
    // qFuzzyCompare cannot compare against 0, so both sides are shifted by 1. Comparing 0 with 0
    // becomes 1 against 1, so no signal fires; comparing 0 with 300 becomes 1 against 301, so the
    // width is stored.
    if (!qFuzzyCompare(column_width_ + 1, width + 1)) {
        column_width_ = width;
        emit columnWidthChanged();
    }
}

void ColumnView::setScrollDuration(int duration) {
    if (scroll_duration_ != duration) {
        scroll_duration_ = duration;
        emit scrollDurationChanged();
    }
}

void ColumnView::setSeparatorVisible(bool visible) {
    if (separator_visible_ != visible) {
        separator_visible_ = visible;
        emit separatorVisibleChanged();
    }
}

void ColumnView::setInteractive(bool interactive) {
    if (interactive_ != interactive) {
        interactive_ = interactive;
        emit interactiveChanged();
    }
}

// --- the plugin ---

class KirigamiStandInsPlugin : public QQmlExtensionPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

public:
    // Every type is registered at revision 2.0 under the plugin's uri.
    void registerTypes(const char* uri) override {
        const QString attached = QStringLiteral("attached properties only");
        // Uncreatable: QML can use Theme as an attached property and name its enumerations, but
        // writing Theme {} fails with the given message.
        qmlRegisterUncreatableType<Theme>(uri, 2, 0, "Theme", attached);
        qmlRegisterUncreatableType<FormData>(uri, 2, 0, "FormData", attached);
        qmlRegisterUncreatableType<PageStack>(uri, 2, 0, "PageStack", attached);
        qmlRegisterUncreatableType<MessageType>(uri, 2, 0, "MessageType",
                                                QStringLiteral("enumeration only"));
        qmlRegisterUncreatableType<ApplicationHeaderStyle>(uri, 2, 0, "ApplicationHeaderStyle",
                                                           QStringLiteral("enumeration only"));
        qmlRegisterUncreatableType<DisplayHint>(uri, 2, 0, "DisplayHint",
                                                QStringLiteral("enumeration only"));
        // The only type here that QML may instantiate directly.
        qmlRegisterType<ColumnView>(uri, 2, 0, "ColumnView");
        // Versioned imports of Kirigami (up to 2.20) find the same types.
        qmlRegisterModule(uri, 2, 20);
    }
};

}  // namespace orvik::standins

#include "kirigami_standins.moc"
