/*
 * Builds the updater's failure values and turns them into the Chinese sentences the user reads.
 * The kind and, for file-system failures, the errno choose the sentence; the detail text plays no
 * part. Sentences that name a place on the computer come from one of two tables, picked at compile
 * time, while the rest are fixed in the switch.
 */
#include "lib/updates/failure.h"

#include <cerrno>

namespace quillory::updates {
namespace {

#if defined(__APPLE__)
constexpr bool kMacWording = true;
#else
constexpr bool kMacWording = false;
#endif

constexpr PlaceWording kMac{
    "更新清单中没有适配当前 Mac 架构的安装包。",
    "没有足够权限替换当前应用，请将应用移动到「应用程序」文件夹或授权后再试。",
    "当前应用所在磁盘无法原地更新，请将应用移动到「应用程序」文件夹后再试。",
};
constexpr PlaceWording kLinux{
    "更新清单中没有适配当前 Linux 架构的安装包。",
    "没有足够权限替换当前应用，请将应用移动到当前用户可写入的文件夹或授权后再试。",
    "当前应用所在磁盘无法原地更新，请将应用移动到当前用户可写入的文件夹后再试。",
};

}  // namespace

// Leaves os_error at 0, so a file-system failure has to go through fs_failure, or the permission
// sentence could not be chosen for it.
UpdateFailure failure(FailureKind kind, std::string detail) {
  return UpdateFailure{kind, 0, std::move(detail)};
}

UpdateFailure fs_failure(int os_error, std::string detail) {
  return UpdateFailure{FailureKind::file_system, os_error, std::move(detail)};
}

// Both tables are in every build and have static lifetime, so the reference stays valid and either
// wording can be asked for on any OS.
const PlaceWording& place_wording(bool macos) {
  return macos ? kMac : kLinux;
}

std::string format_updater_error(const UpdateFailure& f) {
  const PlaceWording& places = place_wording(kMacWording);
  // There is no default label, so a compiler can warn when a new kind has no sentence.
  switch (f.kind) {
    case FailureKind::no_endpoint:
      return "尚未配置更新地址。";
    case FailureKind::file_system:
      if (f.os_error == EACCES || f.os_error == EPERM) return std::string(places.permission);
      return "更新文件读写失败，请稍后重试。";
    case FailureKind::no_usable_answer:
      return "未找到可用的更新清单，请稍后重试。";
    case FailureKind::not_installed:
      return "当前为开发模式或未通过正式安装包运行，无法直接检查或覆盖安装更新。";
    case FailureKind::timeout:
      return "连接更新服务器超时，请检查网络后重试。";
    case FailureKind::connect:
      return "无法连接更新服务器，请检查网络连接后重试。";
    case FailureKind::http:
      return "获取更新信息失败，请检查网络后重试。";
    case FailureKind::no_platform:
      return std::string(places.no_platform);
    case FailureKind::download_status:
      return "下载更新包失败，请检查网络后重试。";
    case FailureKind::signature:
      return "更新包签名校验失败，已取消安装。";
    case FailureKind::cross_volume:
      return std::string(places.cross_volume);
    case FailureKind::restore_failed:
      return "更新安装中断且未能自动恢复原应用，请重新下载安装包替换。";
    case FailureKind::auth_refused:
      return "未获得管理员授权，已取消安装更新。";
    case FailureKind::insecure_endpoint:
      return "更新地址必须使用 https 协议。";
    case FailureKind::untrusted_folder:
      return "应用所在的文件夹可被非管理员修改，无法以管理员权限更新，请将应用移动到当前用户拥有的"
             "文件夹后再试。";
    case FailureKind::other:
      break;
  }
  return "检查或安装更新失败，请稍后重试。";
}

}  // namespace quillory::updates
