// The application's texts. English texts are their keys, except where the table below says otherwise.
export const messages = {
  'en-US': {
    'device-count': 'Online Device: {count}',
    'upfile-info': 'The file "{name}" will be saved in the "/tmp/" directory of your device.',
    // the size of an upload travels in 32 bits: larger files are refused with this text
    'file-too-large': 'The file "{name}" is too large: files of 4 GiB or more cannot be uploaded.',
    'upload-refused': 'The device did not store "{name}".',
    'download-refused': 'The device could not send "{name}".',
    'directory-unreadable': 'The directory "{name}" cannot be read.',
    'login-unreachable': 'Login failed: the server cannot be reached.',
    'server-unreachable': 'The server cannot be reached.',
    'login-expired': 'Your login has expired: please log in again.',
    'device-gone': 'The device "{id}" went offline.',
    'session-closed': 'The device "{id}" closed the session.',
    'session-ended': 'The session on "{id}" ended.',
    'paste-unavailable': 'The browser keeps the clipboard from this page: paste with the keyboard (Ctrl+V or ⌘V).',
    'reconnecting': 'Reconnecting…',
  },
  'zh-CN': {
    'Description': '描述',
    'Uptime': '在线时长',
    'Connect': '连接',
    'Please enter the filter key...': '请输入关键字进行过滤……',
    'No devices connected': '没有设备连接',
    'Upload file to device': '上传文件到设备',
    'Download file from device': '从设备下载文件',
    'Increase font size': '增大字体',
    'Decrease font size': '减小字体',
    'Select the file to upload': '选择您要上传的文件',
    'Uploading': '正在上传',
    'Click to upload': '上传',
    'Upload success': '上传成功',
    'Download Finish': '下载成功',
    'Upload canceled': '上传终止',
    'Download canceled': '下载终止',
    'Device offline': '设备离线',
    'modification': '修改时间',
    'upfile-info': '文件"{name}"将会保存到你的设备的"/tmp"目录',
    'Name': '名称',
    'Size': '大小',
    'Authorization Required': '需要授权',
    'Enter username...': '请输入用户名...',
    'Enter password...': '请输入密码...',
    'Login': '登录',
    'username is required': '用户名为必填',
    'Login Fail! username or password wrong.': '登录失败，用户名或密码错误',
    'Connect failed': '连接失败',
    'device-count': '在线设备数：{count}',
    'file-too-large': '文件"{name}"太大：无法上传 4 GiB 或更大的文件',
    'Waiting for the device': '等待设备确认',
    'Copy': '复制',
    'Paste': '粘贴',
    'upload-refused': '设备未能保存文件"{name}"',
    'download-refused': '设备无法发送文件"{name}"',
    'directory-unreadable': '无法读取目录"{name}"',
    'login-unreachable': '登录失败：无法连接服务器',
    'server-unreachable': '无法连接服务器',
    'login-expired': '登录已过期，请重新登录',
    'device-gone': '设备"{id}"已离线',
    'session-closed': '设备"{id}"关闭了会话',
    'session-ended': '与设备"{id}"的会话已结束',
    'paste-unavailable': '浏览器不允许本页读取剪贴板：请用键盘粘贴（Ctrl+V 或 ⌘V）',
    'reconnecting': '正在重新连接…',
  },
};

// The kit's locale files are CommonJS modules with their table under `default`; the default
// import of such a module from an ES module is the whole exports object, not that table.
export function kitTable(module) {
  return module && module.default && module.default.i ? module.default : module;
}

// Only the exact forms are recognised; any other Chinese variant gets English.
export function chooseLanguage(preferred) {
  return preferred === 'zh-CN' || preferred === 'en-US' ? preferred : 'en-US';
}
