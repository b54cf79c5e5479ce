// Every text the page shows, keyed by what it means, as core/texts.h does for the backend. Screens
// name the entry, never the words, so a reader finds every message here and a translation has one
// place to go. The provider cards' own texts stay with their data in workspace/catalogue.ts.

// A name put inside a sentence: a very long one is cut, so the sentence around it still shows.
const NAME_IN_TEXT = 60;
export function named(name: string): string {
  const chars = [...name];
  return chars.length > NAME_IN_TEXT ? `${chars.slice(0, NAME_IN_TEXT).join("")}…` : name;
}

export const bridgeTexts = {
  tokenMissing: "页面地址中没有访问令牌。请用 veldrin-headless 启动时打印的完整地址（含 #token=…）打开本页。",
  tokenRefused:
    "访问令牌无效或已失效（veldrin-headless 可能已重新启动）。请用它最新打印的完整地址重新打开本页。",
  unreachable: "无法连接到 Veldrin 后台服务，请确认它仍在运行。",
  requestFailed: (status: number) => `请求失败（HTTP ${status}）`,
};

export const shellTexts = {
  cannotOpen: "无法打开 Veldrin",
  toolbar: "窗口工具栏",
  logout: "退出登录",
  toDark: { icon: "◐", name: "切换到暗色模式", hover: "暗色模式" },
  toLight: { icon: "◑", name: "切换到浅色模式", hover: "浅色模式" },
};

// The relay connection, in the title bar and its details panel.
export const relayTexts = {
  chip: "中继状态",
  state: { online: "中继在线", connecting: "中继连接中", degraded: "中继异常", offline: "中继离线" },
  panel: "中继详情",
  stateLabel: "状态",
  connectedFor: "已连接",
  lastHeartbeat: "最近心跳",
  reconnects: "重连次数",
  active: "处理中",
  lastError: "最近错误",
  none: "—",
  disconnect: "断开中继",
  connect: "连接中继",
  close: "关闭",
  connectFailed: "连接中继失败",
  // The relay's own failures, told so a person knows what happens next.
  refusedByRelay: "中继服务拒绝了本机的连接（服务暂不可用），将自动重试",
  relayUnreachable: "无法连接中继服务：请确认网络畅通、服务端在运行；将按 1、2、5、10、30 秒的间隔自动重连",
  relayCut: "与中继服务的连接中断，将自动重连",
  duration: (h: number, m: number, s: number) =>
    h > 0 ? `${h} 小时 ${m} 分` : m > 0 ? `${m} 分 ${s} 秒` : `${s} 秒`,
};

export const signInTexts = {
  product: "Veldrin",
  monogram: "ve",
  eyebrow: "Local model relay cockpit",
  title: "连接你的本地模型宇宙",
  subtitle: "登录公网服务端以管理本地模型发布与 relay 连接。",
  username: "用户名",
  usernamePlaceholder: "请输入用户名",
  password: "密码",
  passwordPlaceholder: "请输入密码",
  submit: "登录",
  submitting: "登录中…",
  note: "仅记住用户名；密码不会保存到本地。",
  fieldsRequired: "请输入用户名和密码",
  failed: "登录失败，请稍后重试",
};

export const controlTexts = {
  closeNotice: "关闭提示",
  noticeDetail: "详情",
  confirmDelete: "确认删除",
  cancel: "取消",
  closeDialog: "关闭",
  choose: "请选择",
  providerSelect: "部署方式",
  busy: "处理中",
  published: "已发布",
  delisted: "已下架",
  online: "在线",
  offline: "离线",
  stale: "状态未同步",
};

export const workspaceTexts = {
  region: "模型工作区",
  listTitle: "模型列表",
  newModel: "新增模型",
  refresh: "刷新列表",
  search: "搜索模型",
  searchPlaceholder: "搜索名称、标识或地址",
  providerFilter: "按部署方式筛选",
  statusFilter: "按发布状态筛选",
  connectivityFilter: "按连通性筛选",
  allProviders: "全部部署",
  allStatuses: "全部状态",
  allConnectivity: "全部连通",
  draft: "草稿",
  published: "已发布",
  delisted: "已下架",
  online: "在线",
  offline: "离线",
  loading: "加载中…",
  refreshing: "刷新中…",
  count: (n: number) => `${n} 个`,
  countFiltered: (passing: number, total: number) => `${passing}/${total}`,
  empty: "暂无模型，填写配置后点击「保存」。",
  noMatch: "无匹配模型，请调整筛选条件。",
  deleteRow: (name: string) => `删除 ${name}`,
  deleteHover: "删除",
  deleted: "已删除",
  loadFailed: "加载模型列表失败",
  openFailed: "加载模型详情失败",
  deleteFailed: "删除失败",
  // The list could not be loaded; what it shows is from the last good load.
  unreachable: "无法连接服务端",
  lastSync: (hhmm: string) => `上次同步 ${hhmm}`,
  neverSynced: "尚未同步",
  forwarded: (n: number) => `转发 ${n} 次`,
  failures: (n: number) => `失败 ${n} 次`,
};

export const deletionTexts = {
  published: (name: string) => ({
    title: "删除已发布模型",
    message: `「${named(name)}」当前已对外发布，删除后将立即从公网移除且无法恢复。是否继续？`,
  }),
  delisted: (name: string) => ({
    title: "删除已下架模型",
    message: `确定删除「${named(name)}」？将清除服务端记录及本机路由缓存。`,
  }),
  detectedDraft: (name: string) => ({
    title: "删除草稿",
    message: `确定删除「${named(name)}」？将清除服务端记录及本机检测缓存。`,
  }),
  draft: (name: string) => ({ title: "删除草稿", message: `确定删除「${named(name)}」？将清除服务端记录。` }),
};

export const editorTexts = {
  title: "模型发布",
  pill: "本地 Provider",
  defaultAddress: "默认地址：",
  startExample: "启动示例：",
  address: "服务地址",
  addressPlaceholder: "服务 Base URL",
  apiKey: "API Key",
  apiKeyPlaceholder: "API Key（可选）",
  modelId: "模型标识",
  noModelIds: "请先检测获取模型",
  displayName: "展示名称",
  displayNamePlaceholder: "展示名称（检测后自动填充，可修改）",
  detect: "检测",
  publish: "发布",
  delist: "下架",
  save: "保存",
  passed: "✓ 已通过检测",
  notDetected: "○ 尚未检测",
  failed: "✕ 检测未通过",
  listing: { draft: "草稿", published: "已发布", delisted: "已下架" },
  addressRequired: "请填写服务地址",
  noModelsFound: "未发现可用模型",
  found: (n: number) => `已发现 ${n} 个模型，请选择后保存`,
  detectFailed: "检测失败",
  formIncomplete: "请先检测获取模型并填写完整配置",
  savedAndPassed: "已保存并通过连通性检测",
  savedNotPassed: "已保存，连通性检测未通过",
  saveFailed: "保存失败",
  needsDetection: "请先完成检测",
  alreadyPublished: "该模型已发布",
  formUnfinished: "请完善表单信息",
  published: (name: string) => `已发布「${named(name)}」`,
  publishFailed: "发布失败",
  onlyPublishedDelist: "仅已发布的模型可下架",
  cannotDelist: "无法下架",
  delisted: (name: string) => `已下架「${named(name)}」`,
  delistFailed: "下架失败",
  publicEndpoint: "公网地址",
  copyEndpoint: "复制公网地址",
  callExample: "调用示例",
  copyCall: "复制调用示例",
  // What a consumer puts in place of their own key.
  keyPlaceholder: "<你的 API Key>",
  examplePrompt: "你好",
  copied: "已复制",
  copyRefused: "无法写入剪贴板：已选中文本，请按 Ctrl+C 复制",
  lastRequest: "最近请求",
  traffic: "公网流量",
  // The identifier is served publicly by another record; saving this one does not take that over.
  publishedElsewhere: (modelId: string, name: string) =>
    `模型标识 ${modelId} 已由「${named(name)}」发布，公网对它的请求仍由「${named(name)}」处理；保存本条不会改变这一点。`,
};

// An action refused because another one is still running on the same model.
export const busyTexts = {
  verbs: { save: "保存", publish: "发布", delist: "下架", delete: "删除" },
  waitFor: (name: string, verb: string) => `「${named(name)}」正在${verb}，请等它完成后再试`,
};

// Local-server and control-plane failures, told in one line that names the address and what to do;
// the backend's own text stays one click away under "详情".
export const problemTexts = {
  localServer: "本地服务",
  refused: (address: string, provider: string, hint: string) =>
    `无法连接 ${address}：${provider} 没有在运行？启动示例：${hint}`,
  timedOut: (address: string) =>
    `连接 ${address} 超时：服务没有及时应答，请确认它已启动完毕、没有卡住，且地址和端口无误`,
  unresolved: (host: string) => `找不到主机 ${host}：请检查服务地址的拼写；本机上的服务可写 127.0.0.1`,
  tls: (address: string) =>
    `与 ${address} 的 TLS 握手失败：服务未启用 HTTPS 时请把地址改为 http://，使用自签名证书时请换成受信任的证书`,
  unauthorized: (address: string, status: number) =>
    `${address} 拒绝了请求（HTTP ${status}）：API Key 无效或缺失，请在「API Key」中填写该服务要求的密钥`,
  noModelsPath: (address: string) =>
    `${address} 上没有模型列表接口（HTTP 404）：请检查服务地址与部署方式，OpenAI 兼容服务的地址通常以 /v1 结尾`,
  serverError: (address: string, status: number) =>
    `${address} 内部出错（HTTP ${status}）：请查看该服务的日志，修复后重试`,
  cut: (address: string) => `${address} 中断了连接：请确认该地址上运行的是模型服务，稍后重试`,
  unreachable: (address: string) => `无法连接 ${address}：请检查服务地址和服务是否在运行`,
  controlPlaneTimedOut:
    "服务端 15 秒内没有应答：网络较慢或服务端繁忙，请稍后重试；持续出现时请检查网络和代理设置",
  controlPlaneBroken:
    "与服务端的连接中断，或服务端返回了无法识别的应答：请稍后重试；持续出现时请检查网络和代理设置",
};
