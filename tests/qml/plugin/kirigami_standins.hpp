// The C++ half of the Kirigami stand-in module: the types that QML files cannot declare
// themselves (attached properties: Theme, FormData, PageStack) and the enumerations that pages
// name through the module (ColumnView's resize modes, MessageType). Everything else of the
// module is plain QML next to its qmldir.
#pragma once

#include <QtQml/qqml.h>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>

namespace orvik::standins {

// Kirigami.Theme: colour sets and colours, attached to any object. A colour set set on an
// object applies to it and, unless they set their own, to the items below it.
class Theme : public QObject {
    Q_OBJECT
    QML_ATTACHED(Theme)

public:
    // The values index the palette table in the .cpp in this order, so reordering or inserting a
    // value shifts every palette.
    enum ColorSet { View, Window, Button, Selection, Tooltip, Complementary, Header };
    Q_ENUM(ColorSet)
    enum ColorGroup { Disabled, Active, Inactive, Normal };
    Q_ENUM(ColorGroup)

private:
    // Reads resolve through ancestor themes; a write fixes the set on this theme for good and
    // notifies the themes below.
    Q_PROPERTY(ColorSet colorSet READ colorSet WRITE setColorSet NOTIFY colorSetChanged)
    Q_PROPERTY(ColorGroup colorGroup READ colorGroup WRITE setColorGroup NOTIFY colorsChanged)
    Q_PROPERTY(bool inherit READ inherit WRITE setInherit NOTIFY inheritChanged)

    Q_PROPERTY(QColor textColor READ textColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor disabledTextColor READ disabledTextColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor highlightedTextColor READ highlightedTextColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor activeTextColor READ activeTextColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor linkColor READ linkColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor visitedLinkColor READ visitedLinkColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor negativeTextColor READ negativeTextColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor neutralTextColor READ neutralTextColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor positiveTextColor READ positiveTextColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor alternateBackgroundColor READ alternateBackgroundColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor highlightColor READ highlightColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor activeBackgroundColor READ activeBackgroundColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor linkBackgroundColor READ linkBackgroundColor NOTIFY colorsChanged)
    Q_PROPERTY(
        QColor visitedLinkBackgroundColor READ visitedLinkBackgroundColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor negativeBackgroundColor READ negativeBackgroundColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor neutralBackgroundColor READ neutralBackgroundColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor positiveBackgroundColor READ positiveBackgroundColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor focusColor READ focusColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor hoverColor READ hoverColor NOTIFY colorsChanged)
    Q_PROPERTY(QColor separatorColor READ separatorColor NOTIFY colorsChanged)
    Q_PROPERTY(QFont defaultFont READ defaultFont CONSTANT)
    Q_PROPERTY(QFont smallFont READ smallFont CONSTANT)
    Q_PROPERTY(QFont fixedWidthFont READ fixedWidthFont CONSTANT)
    Q_PROPERTY(qreal frameContrast READ frameContrast CONSTANT)
    Q_PROPERTY(qreal lightFrameContrast READ lightFrameContrast CONSTANT)

public:
    // attachee becomes the QObject parent, and colorSet() starts its ancestor walk from it.
    explicit Theme(QObject* attachee);

    // The hook QML_ATTACHED requires: the engine calls it once per attachee and keeps the returned
    // object.
    static Theme* qmlAttachedProperties(QObject* object);

    // Resolves through ancestors unless a set was given or inherit is false.
    ColorSet colorSet() const;
    void setColorSet(ColorSet set);
    ColorGroup colorGroup() const { return group_; }
    void setColorGroup(ColorGroup group);
    // True by default; when false, colorSet() answers with this theme's own set_ and ignores
    // ancestors.
    bool inherit() const { return inherit_; }
    void setInherit(bool inherit);

    // Every colour getter computes its value on each read, from the resolved colour set or from a
    // fixed name; no colour is stored.
    QColor textColor() const;
    QColor disabledTextColor() const;
    QColor highlightedTextColor() const;
    QColor activeTextColor() const;
    QColor linkColor() const;
    QColor visitedLinkColor() const;
    QColor negativeTextColor() const;
    QColor neutralTextColor() const;
    QColor positiveTextColor() const;
    QColor backgroundColor() const;
    QColor alternateBackgroundColor() const;
    QColor highlightColor() const;
    QColor activeBackgroundColor() const;
    QColor linkBackgroundColor() const;
    QColor visitedLinkBackgroundColor() const;
    QColor negativeBackgroundColor() const;
    QColor neutralBackgroundColor() const;
    QColor positiveBackgroundColor() const;
    QColor focusColor() const;
    QColor hoverColor() const;
    QColor separatorColor() const;
    // The fonts are read from the application and the system at call time, but the properties are
    // CONSTANT, so bindings are not re-evaluated if those fonts change later.
    QFont defaultFont() const;
    QFont smallFont() const;
    QFont fixedWidthFont() const;
    // Fixed constants that do not depend on the colour set.
    qreal frameContrast() const { return 0.2; }
    qreal lightFrameContrast() const { return 0.1; }

signals:
    // Fired by setColorSet, by setInherit and by propagate, including on the themes below the one
    // that changed.
    void colorSetChanged();
    void inheritChanged();
    // The NOTIFY signal of every colour property and of colorGroup, so one emit refreshes all
    // colour bindings at once.
    void colorsChanged();

private:
    // Tells this object and the themes of the items below its object that colours may differ.
    void propagate();
    // True for Tooltip and Complementary only.
    bool dark() const;

    // Set by setColorSet and never cleared afterwards.
    bool explicit_set_ = false;
    // Read only when explicit_set_ is true or inherit_ is false; Window by default.
    ColorSet set_ = Window;
    ColorGroup group_ = Normal;
    bool inherit_ = true;
};

// Kirigami.FormData: how a FormLayout labels one of its items.
class FormData : public QObject {
    Q_OBJECT
    QML_ATTACHED(FormData)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
    Q_PROPERTY(
        int labelAlignment READ labelAlignment WRITE setLabelAlignment NOTIFY labelAlignmentChanged)
    Q_PROPERTY(bool isSection READ isSection WRITE setIsSection NOTIFY isSectionChanged)
    Q_PROPERTY(bool checkable READ checkable WRITE setCheckable NOTIFY checkableChanged)
    Q_PROPERTY(bool checked READ checked WRITE setChecked NOTIFY checkedChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QQuickItem* buddyFor READ buddyFor WRITE setBuddyFor NOTIFY buddyForChanged)

public:
    explicit FormData(QObject* attachee) : QObject(attachee) {}

    // The engine calls this once per attachee; the FormData lives as a QObject child of that
    // attachee.
    static FormData* qmlAttachedProperties(QObject* object) { return new FormData(object); }

    QString label() const { return label_; }
    void setLabel(const QString& label);
    int labelAlignment() const { return label_alignment_; }
    void setLabelAlignment(int alignment);
    bool isSection() const { return is_section_; }
    void setIsSection(bool section);
    bool checkable() const { return checkable_; }
    void setCheckable(bool checkable);
    bool checked() const { return checked_; }
    void setChecked(bool checked);
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    QQuickItem* buddyFor() const { return buddy_for_; }
    void setBuddyFor(QQuickItem* item);

signals:
    void labelChanged();
    void labelAlignmentChanged();
    void isSectionChanged();
    void checkableChanged();
    void checkedChanged();
    void enabledChanged();
    void buddyForChanged();

private:
    QString label_;
    // Stored as a plain int with no meaning assigned here; 0 by default.
    int label_alignment_ = 0;
    bool is_section_ = false;
    bool checkable_ = false;
    bool checked_ = false;
    // Enabled unless QML sets it to false.
    bool enabled_ = true;
    // A QPointer, so a destroyed buddy reads as null instead of dangling.
    QPointer<QQuickItem> buddy_for_;
};

// Kirigami.PageStack: the page stack (PageRow or StackView) an item lives in, and shortcuts to
// its push, pop, replace and clear.
class PageStack : public QObject {
    Q_OBJECT
    QML_ATTACHED(PageStack)
    Q_PROPERTY(QQuickItem* pageStack READ pageStack WRITE setPageStack NOTIFY pageStackChanged)

public:
    // Connects the attachee's parentChanged, so the resolved stack is re-read after reparenting.
    explicit PageStack(QObject* attachee);

    static PageStack* qmlAttachedProperties(QObject* object) { return new PageStack(object); }

    // The explicit stack if one is set; otherwise the nearest ancestor that looks like a page
    // stack or StackView, or the nearest ancestor's explicit stack, whichever comes first;
    // otherwise null.
    QQuickItem* pageStack() const;
    // Passing null sends the object back to searching its ancestors.
    void setPageStack(QQuickItem* stack);

    // The defaults let QML call push(page) alone; the empty QVariant is still forwarded to the
    // stack as the second argument.
    Q_INVOKABLE QVariant push(const QVariant& page, const QVariant& properties = {});
    Q_INVOKABLE QVariant replace(const QVariant& page, const QVariant& properties = {});
    // Called as pop(), it forwards an invalid QVariant.
    Q_INVOKABLE QVariant pop(const QVariant& page = {});
    Q_INVOKABLE void clear();

signals:
    void pageStackChanged();

private:
    // Shared by push and replace; method names a stack method that takes two QVariants and returns
    // one.
    QVariant call(const char* method, const QVariant& page, const QVariant& properties);

    // Guarded pointer: it reads null once the stack item is destroyed, and pageStack() then falls
    // back to the search.
    QPointer<QQuickItem> explicit_stack_;
};

// Kirigami.ColumnView: the container of a PageRow's columns. The PageRow stand-in lays the
// pages out itself; this type carries the settings pages bind to.
class ColumnView : public QQuickItem {
    Q_OBJECT

public:
    // The values are only stored in mode_; nothing in this type lays columns out according to
    // them.
    enum ColumnResizeMode { FixedColumns, DynamicColumns, SingleColumn };
    Q_ENUM(ColumnResizeMode)

private:
    Q_PROPERTY(ColumnResizeMode columnResizeMode READ columnResizeMode WRITE setColumnResizeMode
                   NOTIFY columnResizeModeChanged)
    Q_PROPERTY(qreal columnWidth READ columnWidth WRITE setColumnWidth NOTIFY columnWidthChanged)
    Q_PROPERTY(
        int scrollDuration READ scrollDuration WRITE setScrollDuration NOTIFY scrollDurationChanged)
    Q_PROPERTY(bool separatorVisible READ separatorVisible WRITE setSeparatorVisible NOTIFY
                   separatorVisibleChanged)
    Q_PROPERTY(bool interactive READ interactive WRITE setInteractive NOTIFY interactiveChanged)

public:
    // Creatable from QML; parent is the usual QQuickItem parent.
    explicit ColumnView(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

    ColumnResizeMode columnResizeMode() const { return mode_; }
    void setColumnResizeMode(ColumnResizeMode mode);
    qreal columnWidth() const { return column_width_; }
    void setColumnWidth(qreal width);
    int scrollDuration() const { return scroll_duration_; }
    void setScrollDuration(int duration);
    bool separatorVisible() const { return separator_visible_; }
    void setSeparatorVisible(bool visible);
    bool interactive() const { return interactive_; }
    void setInteractive(bool interactive);

signals:
    void columnResizeModeChanged();
    void columnWidthChanged();
    void scrollDurationChanged();
    void separatorVisibleChanged();
    void interactiveChanged();

private:
    ColumnResizeMode mode_ = FixedColumns;
    // 0 until QML sets a width; setColumnWidth's shifted comparison still works against this 0.
    qreal column_width_ = 0;
    // 200 by default; stored and signalled only, with nothing in this type animating by it.
    int scroll_duration_ = 200;
    bool separator_visible_ = true;
    bool interactive_ = true;
};

// Kirigami.MessageType: the kinds of an InlineMessage.
class MessageType : public QObject {
    Q_OBJECT

public:
    // An enumeration holder only; the plugin registers it as uncreatable, so QML can only name
    // values such as MessageType.Warning.
    enum Type { Information, Positive, Warning, Error };
    Q_ENUM(Type)
};

// Kirigami.ApplicationHeaderStyle: the styles of the page stack's toolbar and its navigation
// buttons (pageStack.globalToolBar).
class ApplicationHeaderStyle : public QObject {
    Q_OBJECT

public:
    enum Status { Auto, Breadcrumb, Titles, ToolBar, None };
    Q_ENUM(Status)
    enum NavigationButton { NoNavigationButtons = 0, ShowBackButton = 1, ShowForwardButton = 2 };
    Q_ENUM(NavigationButton)
};

// Kirigami.DisplayHint: how toolbars may show an action.
class DisplayHint : public QObject {
    Q_OBJECT

public:
    // Flag values: IconOnly | KeepVisible gives 3, and each flag can still be tested with a
    // bitwise and.
    enum Hint {
        NoPreference = 0,
        IconOnly = 1,
        KeepVisible = 2,
        AlwaysHide = 4,
        HideChildIndicator = 8,
    };
    Q_ENUM(Hint)
};

}  // namespace orvik::standins
