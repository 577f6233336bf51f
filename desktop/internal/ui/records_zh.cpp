// The Simplified Chinese text records.
#include "ui/records_internal.h"

namespace sonavel::ui::internal {

using playback::Action;
using playback::ErrorKind;

// Builds the Simplified Chinese wording of the interface as two independent records, strs for the
// main labels and the player, xstrs for messages, system checks, consent, settings and statistics.
// Each call creates a new record, fills it by assignment and hands it back by value. The tokens in
// braces and the table keys are the parts that must stay identical to the other languages; the
// rest is free text. The user is addressed with the informal 你 throughout, so new texts should use
// it too.
strs makeStrsZh() {
  strs s;
  // The tag includes the script, unlike the bare "ko" and "ru". A comparison with plain "zh" would
  // not match it, so a lookup by this tag needs the full form or a prefix test.
  s.lang = "zh-Hans";
  s.search = "搜索电台…";
  s.stations = "电台";
  s.live = "直播";
  s.genreImage = "流派图片";
  s.appName = "Sonavel";
  s.chooseStation = "从列表中选择一个电台";
  s.connecting = "正在连接…";
  s.reconnecting = "正在重新连接…";
  s.paused = "已暂停";
  s.stopped = "已停止";
  s.play = "播放";
  s.pause = "暂停";
  s.stop = "停止";
  s.volume = "音量";
  s.mute = "静音";
  s.unmute = "取消静音";
  s.share = "分享";
  s.options = "选项";
  s.copyTrack = "复制曲目";
  s.quit = "退出 Sonavel";
  s.nothingFound = "未找到电台";
  s.open = "打开 Sonavel";
  s.clear = "清除搜索";
  s.favorites = "收藏";
  s.genres = "流派";
  s.recent = "最近搜索";
  s.noRecent = "没有最近搜索";
  s.start = "发现";
  s.tipStart = "查找电台、播客和分类";
  s.stationLogo = "电台标志";
  s.trackCover = "曲目封面";
  s.edit = "编辑";
  s.done = "完成";
  s.reorder = "重新排序";
  s.retry = "重试";
  s.addFavorite = "添加到收藏";
  s.removeFavorite = "从收藏中移除";
  s.quieter = "调小";
  s.louder = "调大";
  s.appIcon = "Sonavel 应用图标";
  s.tipFavorites = "查看已保存的内容：电台、播客和文件";
  s.tipGenres = "按流派浏览电台";
  s.tipEdit = "更改顺序或移除电台";
  s.tipDone = "完成编辑";
  s.playlist = "播放列表";
  s.tipPlaylist = "显示 MP3 文件夹中的曲目";
  // The reference makes s.np the target of the lines below.
  npStrings& n = s.np;
  n.open = "打开正在播放";
  n.back = "返回";
  n.actions = "操作";
  n.prevStation = "上一个电台";
  n.nextStation = "下一个电台";
  n.prevHint = "上一个收藏";
  n.nextHint = "下一个收藏";
  n.earlier = "此电台之前播放的曲目";
  n.copyOf = "复制 {track}";
  // Ends in a full-width colon, so the service name can follow without further grammar.
  n.findIn = "查找曲目：";
  n.sleepTimer = "睡眠定时器";
  n.off = "关闭";
  n.minutes = "{n} 分钟";
  n.appleMusic = "Apple Music";
  n.disconnect = "立即断开";
  n.openHint = "打开正在播放";
  // The fifth place is the translated web search; the four before it are names. The position
  // carries the meaning, so the order must match the other records.
  n.findNames = {"Apple Music", "Spotify", "YouTube Music", "Bandcamp", "网页搜索"};
  n.equalizer = "均衡器…";
  // Covers the same six error kinds as the Korean and Russian tables. The wording for kTimeout is
  // also the "timeout" title in makeXstrsZh.
  s.errs = {
      {ErrorKind::kTimeout, "电台没有响应"},   {ErrorKind::kNetwork, "无连接"},
      {ErrorKind::kForbidden, "电台拒绝访问"}, {ErrorKind::kNotFound, "未找到流"},
      {ErrorKind::kServer, "电台服务器错误"},  {ErrorKind::kFormat, "不支持的流格式"},
  };
  return s;
}

xstrs makeXstrsZh() {
  xstrs x;
  // The same thirteen keys with the same actions as in the other languages. "unknown" is the
  // general message that names no cause. A token needs no adjustment around it, as Chinese does
  // not inflect: with code = 404 the "http_4xx" text reads 服务器返回错误 404 before the full stop. As in
  // the other languages, the 15 seconds in "timeout" are fixed text.
  x.ux = {
      {"offline", {"没有网络", "连接恢复后 Sonavel 会继续播放。", Action::kRetry}},
      {"offline_mode",
       {"离线模式已开启", "只有资料库服务器和本地文件可用。离线模式下无法播放网络电台。",
        Action::kNone}},
      {"timeout",
       {"电台没有响应", "电台服务器在 15 秒内没有应答。它可能暂时不可用。", Action::kRetry}},
      {"http_4xx", {"流不可用", "服务器返回错误 {code}。地址可能已更改。", Action::kRetry}},
      {"geo", {"在你所在的地区不可用", "版权方限制了此电台的播出。", Action::kFindSimilar}},
      {"unsupported_format",
       {"不支持的格式", "流格式为 {codec}。Sonavel 无法播放。", Action::kOtherStream}},
      {"not_audio",
       {"不是音频流", "该地址包含的是 {content-type}，而不是音频。", Action::kChangeAddress}},
      {"output", {"没有音频输出", "请连接耳机或扬声器。", Action::kRetry}},
      {"codec_missing",
       {"没有 AAC 解码器", "此电台以 AAC 格式播出。系统中没有相应的解码器。",
        Action::kCheckSystem}},
      {"station_removed",
       {"电台已不在目录中", "此电台已从目录中移除。你的收藏保留其名称。", Action::kFindSimilar}},
      {"playlist_invalid",
       {"电台播放列表无效", "此地址的播放列表中没有可播放的流。", Action::kChangeAddress}},
      {"buffer_unavailable",
       {"延迟播放不可用", "Sonavel 无法保留暂停期间的音频。将继续直播。", Action::kGoLive}},
      {"unknown", {"无法播放", "Sonavel 无法播放此电台。请重试。", Action::kRetry}},
  };
  // The fallback texts for the ux entries with {code}, {codec} and {content-type}. The keys must
  // equal those in ux, since the key is all that links the two versions.
  x.plain = {
      {"http_4xx", "服务器返回了错误。地址可能已更改。"},
      {"unsupported_format", "不支持此流格式。Sonavel 无法播放。"},
      {"not_audio", "该地址包含的数据不是音频。"},
  };
  // Each key here has its explanation in sysText under the same key; the explanations say only
  // 缺少它, "without it", and rely on this name being shown.
  x.sysName = {
      {"aac", "AAC 解码器"},         {"mfp", "Media Feature Pack"},   {"indicator", "AppIndicator"},
      {"secrets", "Secret Service"}, {"shortcuts", "全局快捷键门户"},
  };
  x.sysText = {
      {"aac", "缺少它，AAC 和 HLS 电台无法播放。"},
      {"mfp", "缺少它，AAC 和 HLS 电台无法播放。"},
      {"indicator", "缺少它，顶栏中不会显示图标。Sonavel 将以普通窗口运行。"},
      {"secrets", "缺少它，服务密码不会被保存。"},
      {"shortcuts", "缺少它，全局快捷键无法使用。"},
  };
  x.buffering = "正在缓冲…";
  x.bufferingPct = "正在缓冲 {n}%";
  x.pausedConn = "已暂停 · 连接 {t}";
  x.noConnection = "无连接";
  x.noInternet = "没有网络";
  // The unit is fixed in the text, so {n} must be a bare number of seconds. In sleepIn below, {t}
  // has no unit after it and must be readable as inserted.
  x.retryIn = "{n} 秒后重试";
  x.reconnectingNow = "正在重新连接…";
  x.goLiveFull = "回到直播";
  x.reportShort = "报告…";
  x.rowPlaying = "正在播放";
  x.rowPaused = "已暂停";
  x.rowConnecting = "正在连接";
  x.rowFailed = "失败";
  x.rowFavorite = "已收藏";
  x.stoppedAt = "已停止";
  x.goLive = "直播";
  x.sleepIn = "{t} 后睡眠";
  x.secondsUnit = "秒";
  x.resizePanel = "调整面板大小";
  x.retry = "重试";
  x.reportProblem = "报告问题";
  x.findSimilar = "查找相似电台";
  // The arrow is part of the label, so code that draws its own arrow would show two.
  x.otherStream = "其他流 ▾";
  x.changeAddress = "更改地址";
  x.checkAgain = "重新检查";
  x.couldNotPlay = "无法播放 {name}";
  x.details = "详情";
  x.technical = "技术详情";
  x.close = "关闭";
  x.errorCode = "代码";
  x.httpStatus = "HTTP 状态";
  x.time = "时间";
  x.url = "网址";
  x.sysTitle = "为使所有功能正常工作，请安装：";
  x.sysSystem = "系统：";
  x.sysImportant = "重要";
  x.sysRecommended = "推荐";
  x.sysUnknown = "无法检查";
  x.sysLater = "稍后";
  x.sysCheckAgain = "重新检查";
  x.sysCopy = "复制命令";
  x.sysCopied = "已复制";
  x.sysRestart = "请重新启动 Sonavel";
  x.sysUnknownDistro = "请从你的发行版软件库安装 GStreamer libav 插件或 FFmpeg。";
  x.sysCommand = "命令";
  x.sysNotChecked = "未检查";
  x.sysFlatpak = "Flatpak";
  x.welcomeTitle = "欢迎使用 Sonavel";
  x.welcomeSub = "数千个电台，直接从菜单栏收听";
  x.consentTitle = "分享使用情况";
  // The pieces join without spaces because Chinese puts none between sentences, unlike the Korean
  // and Russian versions, where each break needs one. The setting it mentions is x.settings, and
  // the account word matches x.accountSec.
  x.consentText =
      "Sonavel 会向欧盟的分析服务 Amplitude 发送你播放的电台、流派和曲目以及你的搜索文本。"
      "这可能反映出宗教或政治观点。Amplitude 会存储你的 IP 地址并确定你所在的国家和城市。"
      "登录期间，数据会关联到你的帐户。数据保留一年。你可以随时在设置中关闭此功能。"
      "Sonavel 绝不会发送你自己的电台、流地址、文件名或本地音乐。";
  x.consentYes = "分享使用情况";
  x.consentNo = "不用了，谢谢";
  x.addByURL = "通过网址添加";
  x.autostart = "登录时启动 Sonavel";
  x.emptyFav = "你的电台将显示在这里";
  // No space stands between the token and 热门, so the inserted name runs straight into it: 法国 gives
  // 法国热门 in popTitleC. popTitleG is the variant without tokens, for when neither value is known.
  x.popTitleCL = "{country} · {language}热门";
  x.popTitleC = "{country}热门";
  x.popTitleL = "{language}热门";
  x.popTitleG = "热门电台";
  x.popAuto = "自动";
  x.popDetected = "根据 IP 地址检测 · DB-IP";
  x.popChange = "更改国家和语言";
  x.popCountry = "国家";
  x.popLanguage = "语言";
  x.popSettingsRow = "用于推荐的国家和语言";
  x.popDetectedLink = "打开 db-ip.com";
  x.pickNoMatch = "没有匹配项";
  x.pickSearchHint = "输入以搜索";
  x.langSystem = "系统";
  x.pinOnNote = "面板保持打开";
  x.pinOffNote = "点击外部时面板关闭";
  x.results = "结果";
  x.scopeAll = "全部";
  x.scopeStations = "电台";
  x.scopeTip = "搜索范围：全部或电台";
  // Chinese nouns have no plural, so a single text serves every count, including 0 and 1.
  x.genreRowCount = "{n} 个电台";
  x.loadingCatalog = "正在加载目录…";
  x.searchingServices = "正在搜索服务…";
  // The curly quotes are ordinary characters in the string and need no escaping; straight ones
  // would end the literal.
  x.nothingFoundQ = "未找到“{q}”的相关结果";
  x.requestStation = "请求电台";
  x.sysOK = "正常";
  x.settings = "设置";
  x.general = "常规";
  x.playbackSec = "播放";
  x.shortcuts = "快捷键";
  x.equalizer = "均衡器";
  x.pluginsSec = "插件";
  x.advanced = "高级";
  x.about = "关于 Sonavel";
  x.statistics = "统计";
  x.accountSec = "帐户";
  x.usageTraffic = "流量";
  x.usageTime = "收听时长";
  x.usageTracks = "曲目";
  x.usageStations = "电台";
  x.usageGenres = "流派";
  x.usageToday = "今天";
  x.usageWeek = "本周";
  x.usageMonth = "本月";
  x.usageAllTime = "全部时间";
  x.usageReset = "重置统计";
  // Asks about the local statistics only; usageResetYes is the matching confirmation word, so the
  // two should be reworded together.
  x.usageResetAsk = "删除所有本地使用统计？";
  x.usageResetYes = "删除";
  x.eqOn = "开启";
  x.eqAuto = "按流派/电台自动";
  x.eqPreset = "预设";
  x.eqPreamp = "前置放大";
  x.eqForStation = "用于电台 {name}";
  x.eqUseGenre = "使用流派预设";
  x.eqManual = "手动";
  x.eqSaveAs = "另存为…";
  x.eqRename = "重命名";
  x.eqDelete = "删除";
  x.eqReset = "重置为 0 dB";
  x.eqDB = "dB";
  x.eqHz = "Hz";
  x.eqKHz = "kHz";
  x.eqPresetName = "预设名称";
  x.eqStationPreset = "电台预设";
  x.miniPlayer = "播放器";
  x.trackActions = "曲目操作";
  x.sysCheckSection = "系统检查";
  return x;
}

}  // namespace sonavel::ui::internal
