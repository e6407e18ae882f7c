#pragma once

// ListModel<Item>: the list model behind every list property of the QML types. Its rows are
// items of one kind; its roles are the item's fields in declaration order, named by the field
// names, from Qt::UserRole (256) upwards.
//
// An item type provides
//     static const std::array<const char*, N> kFieldNames;   // the role names
//     QVariant field(std::size_t index) const;                 // the value of one field
// The rows are only ever replaced all at once (one model reset).

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QVariant>
#include <cstddef>
#include <utility>
#include <vector>

namespace orvik::desktop {

template <class Item>
class ListModel : public QAbstractListModel {
public:
    explicit ListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    [[nodiscard]] int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(items_.size());
    }

    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() < 0 ||
            static_cast<std::size_t>(index.row()) >= items_.size()) {
            return {};
        }
        const int field = role - Qt::UserRole;
        if (field < 0 || static_cast<std::size_t>(field) >= Item::kFieldNames.size()) {
            return {};
        }
        return items_[static_cast<std::size_t>(index.row())].field(static_cast<std::size_t>(field));
    }

    [[nodiscard]] QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        for (std::size_t i = 0; i < Item::kFieldNames.size(); ++i) {
            names.insert(Qt::UserRole + static_cast<int>(i), QByteArray(Item::kFieldNames[i]));
        }
        return names;
    }

    // Replaces every row in one model reset.
    void replace(std::vector<Item> items) {
        beginResetModel();
        items_ = std::move(items);
        endResetModel();
    }

    [[nodiscard]] const std::vector<Item>& items() const noexcept { return items_; }

private:
    std::vector<Item> items_;
};

}  // namespace orvik::desktop
