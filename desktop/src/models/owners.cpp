#include "models/owners.hpp"

#include <asio/awaitable.hpp>
#include <utility>

#include "api/owner.hpp"
#include "lib/runtime_context.hpp"
#include "qt/gui_callback.hpp"
#include "runtime/runtime.hpp"

namespace orvik::desktop {

namespace {

using OwnersCallback = GuiCallback<Owners, std::vector<api::Owner>>;

// Fetches the other members; any failure shows as an empty list.
asio::awaitable<void> load_owners_task(Runtime& runtime, OwnersCallback done) {
    auto owners = co_await api::fetch_other_owners(runtime);
    done(owners ? std::move(*owners) : std::vector<api::Owner>{});
}

void apply_owners_result(Owners* model, std::vector<api::Owner> owners) {
    if (model == nullptr) {
        return;
    }
    model->replace_owners(owners);
}

}  // namespace

QVariant OwnerItem::field(std::size_t index) const {
    switch (index) {
        case 0:
            return QVariant::fromValue(id);
        case 1:
            return name;
        case 2:
            return email;
        case 3:
            return is_admin;
        case 4:
            return profile_picture;
        default:
            return {};
    }
}

OwnerItem owner_item_from_record(const api::Owner& owner) {
    return OwnerItem{
        .id = owner.id,
        .name = QString::fromStdString(owner.name),
        .email = QString::fromStdString(owner.email),
        .is_admin = owner.is_admin,
        .profile_picture = QString::fromStdString(owner.profile_picture),
    };
}

Owners::Owners(QObject* parent) : QObject(parent), owners_(new ListModel<OwnerItem>(this)) {}

void Owners::load() {
    auto done = gui_callback<std::vector<api::Owner>>(this, &apply_owners_result);
    Runtime& runtime = current_runtime();
    runtime.spawn(load_owners_task(runtime, std::move(done)));
}

void Owners::clear() {
    owners_->replace({});
}

void Owners::replace_owners(const std::vector<api::Owner>& owners) {
    std::vector<OwnerItem> items;
    items.reserve(owners.size());
    for (const auto& owner : owners) {
        items.push_back(owner_item_from_record(owner));
    }
    owners_->replace(std::move(items));
}

}  // namespace orvik::desktop
