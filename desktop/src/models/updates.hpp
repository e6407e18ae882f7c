#pragma once

// Updates: the model behind the updates page. It lists the package updates that a system upgrade
// would install, starts that upgrade and shows its progress: four download slots, the install
// counters and the busy and outcome flags. The daemon is reached only by the tasks of
// package_tasks.hpp; their results come back through a GuiCallback.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtGlobal>
#include <array>
#include <cstddef>

#include "core/pacman_records.hpp"
#include "models/download_status.hpp"
#include "models/list_model.hpp"
#include "models/package_tasks.hpp"

namespace orvik::desktop {

// One row of Updates::updatablePackages.
struct Package {
    static constexpr std::array<const char*, 3> kFieldNames{"name", "version", "description"};

    QString name;
    QString version;
    QString description;  // empty when the package has none

    [[nodiscard]] QVariant field(std::size_t index) const;
};

[[nodiscard]] Package package_item_from_record(const UpdatablePackage& record);

using PackageList = ListModel<Package>;

class Updates : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* updatablePackages READ updatablePackages CONSTANT)
    Q_PROPERTY(bool refreshing READ refreshing WRITE setRefreshing NOTIFY refreshingChanged)
    Q_PROPERTY(bool refreshingFailed READ refreshingFailed WRITE setRefreshingFailed NOTIFY
                   refreshingFailedChanged)
    Q_PROPERTY(bool updateInProgress READ updateInProgress WRITE setUpdateInProgress NOTIFY
                   updateInProgressChanged)
    Q_PROPERTY(bool updateFinished READ updateFinished WRITE setUpdateFinished NOTIFY
                   updateFinishedChanged)
    Q_PROPERTY(bool updateFailed READ updateFailed WRITE setUpdateFailed NOTIFY updateFailedChanged)
    Q_PROPERTY(bool downloadFinished READ downloadFinished WRITE setDownloadFinished NOTIFY
                   downloadFinishedChanged)
    Q_PROPERTY(int updateCount READ updateCount WRITE setUpdateCount NOTIFY updateCountChanged)
    Q_PROPERTY(orvik::desktop::DownloadStatus* downloadStatus1 READ downloadStatus1 WRITE
                   setDownloadStatus1 NOTIFY downloadStatus1Changed)
    Q_PROPERTY(orvik::desktop::DownloadStatus* downloadStatus2 READ downloadStatus2 WRITE
                   setDownloadStatus2 NOTIFY downloadStatus2Changed)
    Q_PROPERTY(orvik::desktop::DownloadStatus* downloadStatus3 READ downloadStatus3 WRITE
                   setDownloadStatus3 NOTIFY downloadStatus3Changed)
    Q_PROPERTY(orvik::desktop::DownloadStatus* downloadStatus4 READ downloadStatus4 WRITE
                   setDownloadStatus4 NOTIFY downloadStatus4Changed)
    Q_PROPERTY(QString installPackage READ installPackage WRITE setInstallPackage NOTIFY
                   installPackageChanged)
    Q_PROPERTY(
        int installPercent READ installPercent WRITE setInstallPercent NOTIFY installPercentChanged)
    Q_PROPERTY(quint64 installHowMany READ installHowMany WRITE setInstallHowMany NOTIFY
                   installHowManyChanged)
    Q_PROPERTY(quint64 installCurrent READ installCurrent WRITE setInstallCurrent NOTIFY
                   installCurrentChanged)

public:
    explicit Updates(QObject* parent = nullptr);

    [[nodiscard]] QObject* updatablePackages() const { return packages_; }
    [[nodiscard]] PackageList& packages() const { return *packages_; }
    [[nodiscard]] bool refreshing() const { return refreshing_; }
    [[nodiscard]] bool refreshingFailed() const { return refreshing_failed_; }
    [[nodiscard]] bool updateInProgress() const { return update_in_progress_; }
    [[nodiscard]] bool updateFinished() const { return update_finished_; }
    [[nodiscard]] bool updateFailed() const { return update_failed_; }
    [[nodiscard]] bool downloadFinished() const { return download_finished_; }
    [[nodiscard]] int updateCount() const { return update_count_; }
    [[nodiscard]] DownloadStatus* downloadStatus1() const { return slots_[0]; }
    [[nodiscard]] DownloadStatus* downloadStatus2() const { return slots_[1]; }
    [[nodiscard]] DownloadStatus* downloadStatus3() const { return slots_[2]; }
    [[nodiscard]] DownloadStatus* downloadStatus4() const { return slots_[3]; }
    [[nodiscard]] const std::array<DownloadStatus*, 4>& downloadSlots() const { return slots_; }
    [[nodiscard]] QString installPackage() const { return install_package_; }
    [[nodiscard]] int installPercent() const { return install_percent_; }
    [[nodiscard]] quint64 installHowMany() const { return install_how_many_; }
    [[nodiscard]] quint64 installCurrent() const { return install_current_; }

    // QML writes: each stores the value and emits the change signal, also when nothing changed.
    void setRefreshing(bool value);
    void setRefreshingFailed(bool value);
    void setUpdateInProgress(bool value);
    void setUpdateFinished(bool value);
    void setUpdateFailed(bool value);
    void setDownloadFinished(bool value);
    void setUpdateCount(int value);
    void setInstallPackage(const QString& value);
    void setInstallPercent(int value);
    void setInstallHowMany(quint64 value);
    void setInstallCurrent(quint64 value);
    // The slots belong to this object for its whole life: a write is ignored.
    void setDownloadStatus1(DownloadStatus* ignored);
    void setDownloadStatus2(DownloadStatus* ignored);
    void setDownloadStatus3(DownloadStatus* ignored);
    void setDownloadStatus4(DownloadStatus* ignored);

signals:
    void refreshingChanged();
    void refreshingFailedChanged();
    void updateInProgressChanged();
    void updateFinishedChanged();
    void updateFailedChanged();
    void updateCountChanged();
    void downloadStatus1Changed();
    void downloadStatus2Changed();
    void downloadStatus3Changed();
    void downloadStatus4Changed();
    void downloadFinishedChanged();
    void installPackageChanged();
    void installPercentChanged();
    void installHowManyChanged();
    void installCurrentChanged();

public:
    // Starts the full system upgrade (install_updates_task) and returns at once.
    Q_INVOKABLE void updateSystem();
    // Starts a new listing of the available updates (refresh_packages_task) and returns at once.
    Q_INVOKABLE void refreshCache();

private:
    friend void apply_refresh_result(Updates* model, RefreshResult result);
    friend void apply_install_event(Updates* model, InstallEvent event);

    PackageList* packages_;
    bool refreshing_ = false;
    bool refreshing_failed_ = false;
    bool update_in_progress_ = false;
    bool update_finished_ = false;
    bool update_failed_ = false;
    bool download_finished_ = false;
    int update_count_ = 0;
    std::array<DownloadStatus*, 4> slots_;
    QString install_package_;
    int install_percent_ = 0;
    quint64 install_how_many_ = 0;
    quint64 install_current_ = 0;
};

// The refresh task's closure (GUI thread): the new list and count, or refreshingFailed; then
// refreshing is cleared. Nothing when `model` is gone.
void apply_refresh_result(Updates* model, RefreshResult result);

}  // namespace orvik::desktop
