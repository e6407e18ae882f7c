#include "models/updates.hpp"

#include <utility>

#include "lib/runtime_context.hpp"
#include "runtime/runtime.hpp"

namespace orvik::desktop {

QVariant Package::field(std::size_t index) const {
    switch (index) {
        case 0:
            return name;
        case 1:
            return version;
        case 2:
            return description;
        default:
            return {};
    }
}

Package package_item_from_record(const UpdatablePackage& record) {
    return Package{QString::fromStdString(record.name), QString::fromStdString(record.new_version),
                   QString::fromStdString(record.description)};
}

Updates::Updates(QObject* parent)
    : QObject(parent),
      packages_(new PackageList(this)),
      slots_{new DownloadStatus(this), new DownloadStatus(this), new DownloadStatus(this),
             new DownloadStatus(this)} {}

void Updates::setRefreshing(bool value) {
    refreshing_ = value;
    emit refreshingChanged();
}

void Updates::setRefreshingFailed(bool value) {
    refreshing_failed_ = value;
    emit refreshingFailedChanged();
}

void Updates::setUpdateInProgress(bool value) {
    update_in_progress_ = value;
    emit updateInProgressChanged();
}

void Updates::setUpdateFinished(bool value) {
    update_finished_ = value;
    emit updateFinishedChanged();
}

void Updates::setUpdateFailed(bool value) {
    update_failed_ = value;
    emit updateFailedChanged();
}

void Updates::setDownloadFinished(bool value) {
    download_finished_ = value;
    emit downloadFinishedChanged();
}

void Updates::setUpdateCount(int value) {
    update_count_ = value;
    emit updateCountChanged();
}

void Updates::setInstallPackage(const QString& value) {
    install_package_ = value;
    emit installPackageChanged();
}

void Updates::setInstallPercent(int value) {
    install_percent_ = value;
    emit installPercentChanged();
}

void Updates::setInstallHowMany(quint64 value) {
    install_how_many_ = value;
    emit installHowManyChanged();
}

void Updates::setInstallCurrent(quint64 value) {
    install_current_ = value;
    emit installCurrentChanged();
}

void Updates::setDownloadStatus1(DownloadStatus* /*ignored*/) {}
void Updates::setDownloadStatus2(DownloadStatus* /*ignored*/) {}
void Updates::setDownloadStatus3(DownloadStatus* /*ignored*/) {}
void Updates::setDownloadStatus4(DownloadStatus* /*ignored*/) {}

void Updates::updateSystem() {
    update_in_progress_ = true;
    packages_->replace({});
    emit updateInProgressChanged();
    auto on_event = gui_callback<InstallEvent>(this, &apply_install_event);
    Runtime& runtime = current_runtime();
    runtime.spawn(install_updates_task(runtime, std::move(on_event)));
}

void Updates::refreshCache() {
    refreshing_ = true;
    emit refreshingChanged();
    auto done = gui_callback<RefreshResult>(this, &apply_refresh_result);
    Runtime& runtime = current_runtime();
    runtime.spawn(refresh_packages_task(runtime, std::move(done)));
}

void apply_refresh_result(Updates* model, RefreshResult result) {
    if (model == nullptr) {
        return;  // the page is gone
    }
    if (result) {
        model->update_count_ = static_cast<int>(result->size());
        model->refreshing_failed_ = false;
        std::vector<Package> rows;
        rows.reserve(result->size());
        for (const UpdatablePackage& record : *result) {
            rows.push_back(package_item_from_record(record));
        }
        model->packages_->replace(std::move(rows));
        emit model->updateCountChanged();
        emit model->refreshingFailedChanged();
    } else {
        // The previous list and count stay visible until a listing succeeds again.
        model->refreshing_failed_ = true;
        emit model->refreshingFailedChanged();
    }
    model->refreshing_ = false;
    emit model->refreshingChanged();
}

}  // namespace orvik::desktop
