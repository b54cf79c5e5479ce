import type { ModelView } from "../bridge/appService";

// The warning grows with what the deletion takes away from the public service and this machine.
export function deletionTexts(model: ModelView): { title: string; message: string } {
  const name = model.name;
  if (model.listingStatus === "published") {
    return {
      title: "删除已发布模型",
      message: `「${name}」当前已对外发布，删除后将立即从公网移除且无法恢复。是否继续？`,
    };
  }
  if (model.listingStatus === "delisted") {
    return { title: "删除已下架模型", message: `确定删除「${name}」？将清除服务端记录及本机路由缓存。` };
  }
  if (model.debugPassed) {
    return { title: "删除草稿", message: `确定删除「${name}」？将清除服务端记录及本机检测缓存。` };
  }
  return { title: "删除草稿", message: `确定删除「${name}」？将清除服务端记录。` };
}
