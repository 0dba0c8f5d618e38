{{%AUTOESCAPE context="HTML"}}{{!
  The management page. Auto-escaping escapes every variable for the place
  where it stands; AD_HTML is inserted as markup (:none) because the
  announcement sanitiser has already reduced it to an allow-list, and
  HISTORY_HTML because the program draws it itself, every text and
  attribute in it escaped where it is made (frame/history_view.h).
  The forms post to PAGE_PATH, the script's own absolute path as the server
  knows it: the platform serves this page below a CGI path of its own
  choosing, so nothing here may point at "/", and the browser's
  location.pathname may begin with "//", which would name another host
  (the page script collapses those slashes where it uses the pathname).
  The answer's content policy runs only scripts carrying SCRIPT_NONCE, so
  no element here has an inline event handler; the page script attaches
  them.
  Sections come in pairs (LOGGED_IN/LOGGED_OUT, ...) because the template
  language has no "else".
}}<!DOCTYPE html>
<html lang="zh-CN"{{#TRANSITION}} data-login-transition="true"{{/TRANSITION}}>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>{{TITLE}}</title>
<script nonce="{{SCRIPT_NONCE}}">
(function () {
  var key = 'quorvelan.fnos.loginStartedAt';
  var root = document.documentElement;
  var stored = null;
  try { stored = window.sessionStorage.getItem(key); } catch (e) {}
  try { window.sessionStorage.removeItem(key); } catch (e) {}
  var remaining = 0;
  if (root.getAttribute('data-login-transition') === 'true') {
    var now = Date.now();
    var started = now;
    var value = stored === null ? NaN : Number(stored);
    if (value > 0 && value <= now && now - value < 120000) { started = value; }
    remaining = Math.max(0, 5000 - (now - started));
    if (remaining > 0) { root.classList.add('login-transition'); }
  }
  window.quorvelanLoginRemaining = remaining;
})();
</script>
<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;padding:24px 12px;font:14px/1.5 -apple-system,BlinkMacSystemFont,"Segoe UI","PingFang SC","Microsoft YaHei","Noto Sans CJK SC",sans-serif;color:#2d3748;background:linear-gradient(135deg,#667eea 0%,#764ba2 100%) fixed}
a{color:#4c51bf}
.container{max-width:600px;margin:0 auto;background:#fff;border-radius:16px;padding:28px 24px;box-shadow:0 20px 50px rgba(40,20,80,.25)}
body.login-open .container,html.login-transition .container,html.login-transition .login-modal{display:none}
h1{margin:0;text-align:center;font-size:28px;color:#4c3a8c}
.subtitle{margin:6px 0 22px;text-align:center;color:#5a6578;font-size:13px}
.section{background:#f7f8fb;border-radius:12px;padding:18px;margin-bottom:16px}
.section h2{margin:0 0 14px;font-size:16px;color:#4a5568}
.msg{padding:12px 14px;border-radius:10px;margin-bottom:16px;word-break:break-word}
.msg.success{background:#e6f6ec;color:#1f7a44;border:1px solid #b5e2c6}
.msg.error{background:#fdecec;color:#b42318;border:1px solid #f5c2c0}
.announcement{padding:12px 14px;border-radius:10px;margin-bottom:16px;background:#fff8e6;border:1px solid #f5dea3;word-break:break-word}
.announcement img{max-width:100%;height:auto}
.announcement>:first-child{margin-top:0}
.announcement>:last-child{margin-bottom:0}
.account{display:flex;align-items:center;gap:12px;margin-bottom:14px}
.avatar{flex:none;width:48px;height:48px;border-radius:50%;display:flex;align-items:center;justify-content:center;background:linear-gradient(135deg,#5a67d8,#764ba2);color:#fff;font-size:22px;font-weight:600}
.account-name{font-weight:600;font-size:16px;word-break:break-all}
.caption{color:#276749;font-size:12px}
label.field{display:block;margin:10px 0 6px;font-weight:600;color:#4a5568}
select,input[type=text],input[type=password]{width:100%;min-height:44px;padding:10px 12px;font:inherit;color:inherit;border:1px solid #7b8497;border-radius:8px;background:#fff}
select:focus,input:focus{outline:3px solid #4c51bf;outline-offset:1px;border-color:#4c51bf}
button:focus-visible,a:focus-visible,input[type=checkbox]:focus-visible{outline:3px solid #4c51bf;outline-offset:2px}
.checks{display:flex;flex-wrap:wrap;gap:8px 20px;margin:12px 0}
.checks label{cursor:pointer;display:inline-flex;align-items:center;gap:4px;min-height:44px}
.settings-status{display:inline-flex;align-items:center;color:#276749;font-size:13px;font-weight:600}
.settings-status.error{color:#b42318}
.settings-status:empty{display:none}
.btn{display:block;width:100%;min-height:44px;padding:11px 14px;font:inherit;font-weight:600;border:0;border-radius:8px;cursor:pointer;color:#fff;background:linear-gradient(135deg,#5a67d8,#764ba2)}
.btn:hover{filter:brightness(1.05)}
.btn:disabled{opacity:.7;cursor:default}
.btn.red:disabled{background:#8a939f;opacity:1}
.btn-row{display:grid;grid-template-columns:1fr 1fr;gap:10px;margin-bottom:10px}
.btn.grey{background:#5a6578}
.btn.red{background:#c53030}
.btn.green{background:#276749}
.btn.light{background:#edf0f5;color:#4a5568}
.btn.dns{background:linear-gradient(135deg,#c05621,#b04a1c 55%,#9c4221)}
.row{display:flex;align-items:center;justify-content:space-between;gap:12px;padding:6px 0}
.row .label{flex:none;color:#5a6578}
.badge{display:inline-block;padding:3px 12px;border-radius:999px;font-weight:600;font-size:13px}
.badge.on{background:#e6f6ec;color:#1f7a44}
.badge.off{background:#fdecec;color:#b42318}
.badge.stopped{background:#e2e8f0;color:#3c4656}
.status-line .badge.unknown{background:#e2e8f0;color:#3c4656}
#statusSection.stale #nodeLinks,#statusSection.stale .history{filter:grayscale(1)}
.link-summary{margin:4px 0 6px;font-weight:600;color:#4a5568}
.links{list-style:none;margin:0 0 6px;padding:0}
.link-row{display:flex;align-items:center;justify-content:space-between;gap:12px;padding:7px 10px;margin-bottom:6px;border-radius:8px;background:#fff}
.link-row{flex-wrap:wrap;row-gap:0}
.link-reason{flex-basis:100%;margin-top:2px;color:#8a4200;font-size:12px;word-break:break-all;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.link-rtt{flex:none;color:#4a5568;font-size:12px;font-variant-numeric:tabular-nums}
.link-hint{flex-basis:100%;margin-top:2px;color:#8a4200;font-size:12px}
.link-row .node{flex:1 1 0;min-width:0;overflow-wrap:anywhere;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:13px}
.link{flex:none;display:inline-flex;align-items:center;gap:6px;padding:2px 10px;border-radius:999px;font-size:12px;font-weight:600}
.link:before{content:"";width:8px;height:8px;border-radius:50%;background:currentColor}
.link.up{background:#e6f6ec;color:#1f7a44}
.link.connecting{background:#fff1e0;color:#9a4a00}
.link.down{background:#edf0f5;color:#4a5568}
.history{margin:10px 0 6px}
.history h3{margin:0 0 6px;font-size:14px;color:#4a5568}
.hist-reconnects{margin:0 0 4px;font-size:13px;color:#4a5568}
.hist-legend{display:flex;flex-wrap:wrap;gap:4px 12px;margin:0 0 6px;font-size:12px;color:#5a6578}
.hist-legend .key:before{content:"";display:inline-block;width:10px;height:6px;margin-right:4px;border-radius:1px;vertical-align:1px;background:var(--c)}
.hist-legend .key.connecting:before,.hist-legend .key.down:before{height:12px;vertical-align:-2px}
.key.up,.seg.up{--c:#2f855a;fill:#2f855a}
.key.connecting,.seg.connecting{--c:#c05621;fill:#c05621}
.key.down,.seg.down{--c:#9b2c2c;fill:#9b2c2c}
.key.stopped,.seg.stopped{--c:#718096;fill:#718096}
.key.unknown{--c:repeating-linear-gradient(45deg,#f7f8fb 0 2px,#718096 2px 4px)}
.seg.unknown{fill:url(#histHatch)}
.seg{cursor:pointer}
.seg:focus{outline:none}
.seg.chosen{stroke:#1a202c;stroke-width:2px;vector-effect:non-scaling-stroke}
.hist-defs{position:absolute;width:0;height:0;overflow:hidden}
.hist-hint{margin:0 0 6px;font-size:12px;color:#5a6578}
.hist-list{list-style:none;margin:0;padding:0}
.hist-node{margin-bottom:6px}
.hist-head{display:flex;flex-wrap:wrap;justify-content:space-between;gap:2px 12px;font-size:12px}
.hist-head .node{min-width:0;word-break:break-all;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.hist-stats{color:#4a5568}
.hist-rtt{display:inline-block}
.hist-bar{display:block;width:100%;height:24px;margin-top:3px;overflow:visible;touch-action:manipulation}
.hist-bar:focus-within{outline:2px solid #5a67d8;outline-offset:2px}
.hist-detail{margin:2px 0 0;min-height:18px;font-size:12px;color:#4a5568}
.hist-axis{position:relative;height:20px;margin-top:2px;border-top:1px solid #718096;font-size:11px;color:#5a6578}
.hist-axis span{position:absolute;top:5px;transform:translateX(-50%);white-space:nowrap}
.hist-axis span:before{content:"";position:absolute;top:-6px;left:50%;width:1px;height:5px;background:#718096}
.hist-axis span.start{transform:none}
.hist-axis span.start:before{left:0}
.hist-axis span.end{transform:translateX(-100%)}
.hist-axis span.end:before{left:auto;right:0}
.hist-empty,.hist-more{margin:0;color:#5a6578;font-size:13px}
.hist-more{margin-top:6px}
.hist-events-title{margin:12px 0 4px;font-size:13px;color:#4a5568}
.hist-events{list-style:none;margin:0;padding:0;font-size:12px}
.hist-events li{padding:3px 0;border-bottom:1px solid #e2e8f0;overflow-wrap:anywhere}
.ev-time{margin-right:2px;font-variant-numeric:tabular-nums;white-space:nowrap;color:#4a5568;font-weight:600}
.status-stale{color:#5a6578;font-size:12px;font-weight:600}
.status-stale:empty{display:none}
.sr-only{position:absolute;width:1px;height:1px;margin:-1px;padding:0;overflow:hidden;clip:rect(0,0,0,0);white-space:nowrap;border:0}
.row.expire{justify-content:flex-start}
.row.expire .label{margin-right:auto}
.expiry-warn{padding:1px 8px;border-radius:999px;font-size:12px;font-weight:600}
.expiry-warn.expired{background:#fdecec;color:#b42318}
.expiry-warn.soon{background:#fff1e0;color:#9a4a00}
.reconnect-note{margin-left:8px;color:#b42318;font-size:13px}
.access{margin-top:10px;padding:10px 12px;border-radius:8px;background:#fff;border:1px solid #e2e8f0}
.access .label{color:#5a6578;margin-bottom:4px}
.address-note{margin:0 0 4px;color:#8a4200;font-size:13px;font-weight:600}
.address-note:empty{display:none}
.access.unavailable .address-link{color:#5a6578;text-decoration:line-through}
.no-password{margin:8px 0 0;padding:8px 10px;border-radius:8px;background:#fff1e0;color:#7a3b00;font-size:13px}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:10px}
.item{background:#fff;border-radius:8px;padding:8px 12px;min-width:0}
.item .label{color:#5a6578;font-size:12px}
.item .value{font-weight:600;word-break:break-all}
.value-note{color:#5a6578;font-size:12px}
.alerts h3.alert-head{margin:14px 0 6px;font-size:14px;color:#4a5568}
.alerts h2+.alert-head{margin-top:0}
.alert-list{list-style:none;margin:0 0 6px;padding:0}
.alert-channel{display:flex;flex-wrap:wrap;align-items:center;gap:6px 10px;padding:8px 10px;margin-bottom:6px;border-radius:8px;background:#fff}
.alert-what{flex:1 1 200px;min-width:0;overflow-wrap:anywhere}
.alert-kind{font-weight:600}
.alert-address{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:13px}
.alert-flag{display:inline-block;padding:0 8px;border-radius:999px;background:#edf0f5;color:#3c4656;font-size:12px;white-space:nowrap}
.alert-tools{flex:none;display:flex;gap:8px}
.alert-tools form{margin:0}
.btn-tool.alert-remove{border-color:#c53030;color:#b42318}
.alert-answer{flex-basis:100%;font-size:13px;font-weight:600;color:#1f7a44;overflow-wrap:anywhere}
.alert-answer.error,.alert-status.error,.alert-form-status.error{color:#b42318}
.alert-answer:empty,.alert-status:empty,.alert-form-status:empty{display:none}
.alert-status{margin:0 0 6px;font-size:13px;font-weight:600;color:#1f7a44}
.alert-status:focus{outline:none}
.alert-empty{margin:0 0 6px;color:#5a6578;font-size:13px}
.alert-hint{margin:4px 0 0;color:#5a6578;font-size:12px}
.alerts input[type=number]{width:96px;min-height:44px;padding:10px 12px;font:inherit;color:inherit;border:1px solid #7b8497;border-radius:8px;background:#fff}
.alert-submit{display:flex;flex-wrap:wrap;align-items:center;gap:8px 12px;margin-top:12px}
.alert-submit .btn{width:auto;min-width:120px}
.alert-form-status{font-size:13px;font-weight:600;color:#1f7a44;overflow-wrap:anywhere}
.checks.alert-events{flex-direction:column;align-items:flex-start;gap:0;margin:0}
.alert-minutes{display:flex;flex-wrap:wrap;align-items:center;gap:6px}
.alert-foot{margin:12px 0 0;color:#5a6578;font-size:12px}
.duration{display:flex;align-items:center;gap:10px;padding:14px;border-radius:10px;font-size:15px}
.duration.on{background:#e6f6ec;color:#1f7a44;border:1px solid #b5e2c6}
.duration.off{background:#fdecec;color:#b42318;border:1px solid #f5c2c0}
.duration.trouble{background:#fff1e0;color:#8a4200;border:1px solid #f6cf9f}
.duration.stopped{background:#edf0f5;color:#3c4656;border:1px solid #cbd2dc}
#statusSection.stale~.section .duration{filter:grayscale(1)}
.duration>span{white-space:nowrap}
.duration .value{margin-left:auto;font-weight:600;white-space:normal;text-align:right}
.section-head{display:flex;align-items:center;justify-content:space-between;gap:12px;margin-bottom:8px}
.section .section-head h2{margin:0}
.btn-tool{flex:none;min-height:44px;padding:0 14px;font:inherit;font-weight:600;border:1px solid #5a67d8;border-radius:8px;background:#fff;color:#4c51bf;cursor:pointer}
.status-line{display:flex;flex-wrap:wrap;align-items:center;justify-content:flex-end;gap:4px 8px;min-width:0;text-align:right}
.status-note{font-size:13px;font-weight:600;overflow-wrap:anywhere}
.status-note:empty{display:none}
.badge.tone-some{background:#fff1e0;color:#9a4a00}
.badge.tone-none{background:#fdecec;color:#b42318}
.badge.tone-some+.status-note{color:#9a4a00}
.badge.tone-none+.status-note{color:#b42318}
.service-flag{color:#4a5568;font-size:12px;font-weight:600;white-space:nowrap}
.service-flag:empty{display:none}
.service-warn{margin:0 0 10px;padding:8px 10px;border:1px solid #f6cf9f;border-radius:8px;background:#fff1e0;color:#8a4200;font-size:13px;font-weight:600;overflow-wrap:anywhere}
.service-warn:empty{display:none}
.address{display:flex;align-items:center;gap:8px}
.address-label{flex:none;color:#5a6578}
.address-link{flex:1;min-width:0;overflow-wrap:anywhere;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:13px}
.copy{flex:none;min-width:44px;min-height:44px;padding:0 10px;font:inherit;font-size:13px;border:1px solid #7b8497;border-radius:8px;background:#fff;color:#4a5568;cursor:pointer}
.diag .hint{margin-top:6px;padding-top:6px;border-top:1px solid currentColor;color:#2d3748;font-size:13px}
.modal-foot{flex:none;padding:12px 18px 16px}
.diag-foot{display:flex;gap:10px}
.diag-foot .btn{flex:1 1 0;min-width:0}
#diagnoseModal .modal-box{display:flex;flex-direction:column}
#diagnoseModal .modal-body{flex:1 1 auto;min-height:0;overflow-y:auto;padding-bottom:0}
#diagnoseResult:focus-visible{outline:3px solid #4c51bf;outline-offset:-3px}
.visually-hidden{position:absolute;width:1px;height:1px;margin:-1px;padding:0;border:0;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}
.footer{text-align:center;color:#5a6578;font-size:12px;margin-top:8px}
.modal{display:none;position:fixed;inset:0;z-index:10;align-items:center;justify-content:center;padding:16px;background:rgba(26,32,44,.55);overflow-y:auto}
.modal.show{display:flex}
.modal-box{width:100%;max-width:520px;max-height:90vh;overflow-y:auto;background:#fff;border-radius:14px;box-shadow:0 20px 50px rgba(0,0,0,.3)}
.modal-head{display:flex;align-items:center;justify-content:space-between;padding:14px 18px;border-bottom:1px solid #edf0f5;font-weight:600;font-size:16px}
.close{flex:none;min-width:44px;min-height:44px;border:0;border-radius:8px;background:none;font-size:24px;line-height:1;color:#5a6578;cursor:pointer;padding:0 4px}
.close:hover{color:#2d3748}
.modal-body{padding:16px 18px}
.diag{padding:10px 12px;border-radius:8px;margin-bottom:8px}
.diag.ok{background:#e6f6ec;color:#1f7a44}
.diag.fail{background:#fdecec;color:#b42318}
.diag .detail{font-size:12px;word-break:break-all}
.diag .latency{white-space:nowrap;word-break:normal}
.diag.fail .latency:before{content:"（尝试用时 "}
.diag.fail .latency:after{content:"）"}
.diag-verdict{margin:0 0 10px;padding:10px 12px;border:1px solid currentColor;border-radius:8px;font-weight:600;font-size:15px;overflow-wrap:anywhere}
.diag-verdict.ok{background:#e6f6ec;color:#1f7a44}
.diag-verdict.fail{background:#fdecec;color:#b42318}
.logs-box{max-width:880px}
.logs-tools{display:flex;gap:10px;margin-bottom:10px}
.logs-tools .btn{width:auto;min-width:88px;text-align:center;text-decoration:none}
.logs-open{margin-top:10px}
.log-section h3{margin:14px 0 6px;font-size:14px;color:#4a5568;word-break:break-all}
.log-more{margin:14px 0 6px;font-size:13px;color:#4a5568}
.log-lines{margin:0;padding:8px 10px;list-style:none;max-height:40vh;overflow:auto;background:#1a202c;color:#e2e8f0;border-radius:8px;font:12px/1.5 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace}
.log-lines:focus{outline:2px solid #a3b1f5}
.log-lines li{white-space:pre-wrap;word-break:break-all}
.log-time{color:#9ae6b4;margin-right:8px}
.log-empty{color:#cbd5e0}
.login-modal{background:transparent}
.login-modal .modal-box{max-width:420px;padding:24px}
.login-head{display:flex;align-items:center;gap:12px;margin-bottom:16px}
.brand{flex:none;width:44px;height:44px;border-radius:10px;display:flex;align-items:center;justify-content:center;background:linear-gradient(135deg,#5a67d8,#764ba2);color:#fff;font-size:22px;font-weight:700}
.login-title{margin:0;font-size:18px}
.login-sub{color:#5a6578;font-size:13px}
.login-head .close{margin-left:auto;align-self:flex-start}
.points{margin:12px 0 16px;padding:0;list-style:none;color:#4a5568;font-size:13px}
.points li{padding:3px 0 3px 22px;position:relative}
.points li:before{content:"✓";position:absolute;left:2px;color:#276749;font-weight:700}
.login-actions{display:flex;gap:10px}
.login-actions .btn{flex:1}
.login-site{margin-top:14px;text-align:center;color:#5a6578;font-size:12px}
.login-progress{display:none;position:fixed;inset:0;z-index:20;align-items:center;justify-content:center;padding:16px;background:linear-gradient(135deg,#667eea 0%,#764ba2 100%)}
html.login-pending .login-progress,html.login-transition .login-progress{display:flex}
.progress-card{background:#fff;border-radius:14px;padding:28px 24px;max-width:360px;width:100%;text-align:center;box-shadow:0 20px 50px rgba(40,20,80,.3)}
.spinner{width:44px;height:44px;margin:0 auto 16px;border:4px solid #e2e8f0;border-top-color:#667eea;border-radius:50%;animation:spin 1s linear infinite}
.progress-title{font-weight:600;font-size:16px;margin-bottom:6px}
.progress-line{color:#5a6578;font-size:13px}
@keyframes spin{to{transform:rotate(360deg)}}
@media (prefers-reduced-motion:reduce){.spinner{animation:none}}
@media (max-width:600px){body{padding:12px 8px}.container{padding:20px 14px}.grid,.btn-row{grid-template-columns:1fr}}
@media (prefers-color-scheme:dark){
body{color:#e2e8f0;background:linear-gradient(135deg,#23204d 0%,#2e1a47 100%) fixed}
a{color:#a3bffa}
.container{background:#171923;box-shadow:0 20px 50px rgba(0,0,0,.5)}
h1{color:#c3b8ff}
.subtitle,.footer,.login-sub,.login-site,.progress-line,.row .label,.item .label,.access .label,.address-label{color:#a0aec0}
.section{background:#232736}
.section h2,label.field,.link-summary,.points{color:#cbd5e0}
.msg.success,.badge.on,.link.up,.duration.on,.diag.ok{background:#16342a;color:#9ae6b4;border-color:#2f855a}
.msg.error,.badge.off,.badge.tone-none,.expiry-warn.expired,.duration.off,.diag.fail{background:#3b1d1d;color:#feb2b2;border-color:#c53030}
.badge.tone-some,.link.connecting,.expiry-warn.soon{background:#3d2a12;color:#fbd38d}
.badge.tone-some+.status-note{color:#fbd38d}
.badge.tone-none+.status-note,.reconnect-note{color:#feb2b2}
.service-flag{color:#cbd5e0}
.service-warn{background:#3d2a12;color:#fbd38d;border-color:#b7791f}
.badge.stopped,.badge.unknown,.duration.stopped{background:#2d3748;color:#e2e8f0;border-color:#718096}
.duration.trouble,.no-password{background:#3d2a12;color:#fbd38d;border-color:#b7791f}
.address-note{color:#fbd38d}
.access.unavailable .address-link,.value-note{color:#a0aec0}
.alert-channel,.alerts input[type=number]{background:#1a202c}
.alerts input[type=number]{border-color:#8892a6}
.alerts h3.alert-head{color:#cbd5e0}
.alert-empty,.alert-hint,.alert-foot{color:#a0aec0}
.alert-flag{background:#2d3748;color:#e2e8f0}
.alert-answer,.alert-status,.alert-form-status{color:#9ae6b4}
.alert-answer.error,.alert-status.error,.alert-form-status.error{color:#feb2b2}
.btn-tool.alert-remove{border-color:#fc8181;color:#feb2b2}
.settings-status{color:#9ae6b4}
.settings-status.error{color:#feb2b2}
.btn.red:disabled{background:#4a5568}
.caption,.points li:before{color:#9ae6b4}
.announcement{background:#3a2f12;border-color:#8a6d1e}
select,input[type=text],input[type=password]{background:#1a202c;border-color:#8892a6}
select:focus,input:focus{outline-color:#a3bffa;border-color:#a3bffa}
button:focus-visible,a:focus-visible,input[type=checkbox]:focus-visible{outline-color:#a3bffa}
.btn.light{background:#2d3748;color:#e2e8f0}
.link-row,.item,.access,.modal-box,.progress-card{background:#1a202c}
.access{border-color:#4a5568}
.link.down{background:#2d3748;color:#cbd5e0}
.btn-tool{background:#1a202c;color:#c3dafe;border-color:#7f9cf5}
.copy{background:#1a202c;color:#e2e8f0;border-color:#8892a6}
.modal-head{border-bottom-color:#2d3748}
.close{color:#cbd5e0}
.close:hover{color:#fff}
.diag .hint{color:#e2e8f0}
.diag-verdict.ok{background:#16342a;color:#9ae6b4}
.diag-verdict.fail{background:#3b1d1d;color:#feb2b2}
#diagnoseResult:focus-visible{outline-color:#a3bffa}
.spinner{border-color:#4a5568;border-top-color:#a3bffa}
.login-progress{background:linear-gradient(135deg,#23204d 0%,#2e1a47 100%)}
.link-reason{color:#fbd38d}
.link-rtt{color:#cbd5e0}
.link-hint{color:#fbd38d}
.log-section h3,.log-more{color:#cbd5e0}
.history h3,.hist-reconnects,.hist-stats{color:#cbd5e0}
.hist-legend,.hist-axis,.hist-empty,.hist-more,.status-stale{color:#a0aec0}
.key.up,.seg.up{--c:#48bb78;fill:#48bb78}
.key.connecting,.seg.connecting{--c:#f6ad55;fill:#f6ad55}
.key.down,.seg.down{--c:#fc8181;fill:#fc8181}
.key.stopped,.seg.stopped{--c:#a0aec0;fill:#a0aec0}
#histHatch rect{fill:#232736}
#histHatch rect+rect{fill:#718096}
.key.unknown{--c:repeating-linear-gradient(45deg,#232736 0 2px,#718096 2px 4px)}
.seg.chosen{stroke:#f7fafc}
.hist-bar:focus-within{outline-color:#a3bffa}
.hist-hint{color:#a0aec0}
.hist-detail,.hist-events-title,.ev-time{color:#cbd5e0}
.hist-axis{border-top-color:#a0aec0}
.hist-axis span:before{background:#a0aec0}
.hist-events li{border-bottom-color:#2d3748}
}
</style>
</head>
<body{{#LOGGED_OUT}} class="login-open"{{/LOGGED_OUT}}{{#LOGGED_IN}} data-logged-in="true"{{/LOGGED_IN}}{{#ANSWERS_POST}} data-answers-post="true"{{/ANSWERS_POST}}>
<div id="loginProgress" class="login-progress" role="status" aria-live="polite">
<div class="progress-card">
<div class="spinner" aria-hidden="true"></div>
<div class="progress-title">{{#TRANSITION}}登录成功，正在进入客户端{{/TRANSITION}}{{#NO_TRANSITION}}正在登录并连接服务器{{/NO_TRANSITION}}</div>
<div class="progress-line">请稍候… 正在为您的飞牛 NAS 建立连接</div>
</div>
</div>
<main class="container">
<h1>Quorvelan</h1>
<div class="subtitle">专业内网穿透 | 端口映射 | 域名转发 | IPv6直连 v{{VERSION}}</div>
{{#MESSAGE}}<div class="msg {{MESSAGE_CLASS}}">{{MESSAGE_TEXT}}</div>{{/MESSAGE}}
{{#AD}}<div class="announcement">{{AD_HTML:none}}</div>{{/AD}}
{{! The connection state comes first, above the account and its buttons,
    so that a phone or a small window shows whether the tunnel works
    without scrolling. }}{{#LOGGED_IN}}
<section id="statusSection" class="section">
<div class="section-head"><h2>连接状态</h2><button type="button" id="diagnoseButton" class="btn-tool">网络自检</button></div>
<div class="row"><span class="label">状态</span><span class="status-line"><span class="badge {{#CONNECTED}}on{{/CONNECTED}}{{#DISCONNECTED}}off{{/DISCONNECTED}}{{#LINK_TONE}} tone-{{LINK_TONE_NAME}}{{/LINK_TONE}}{{#OWNER_STOPPED}} stopped{{/OWNER_STOPPED}}">{{STATUS}}</span><span id="statusNote" class="status-note" role="status">{{LINK_TONE_NOTE}}</span><span id="statusStale" class="status-stale" role="status" aria-live="polite"></span><span id="serviceFlag" class="service-flag" data-flag="{{SERVICE_FLAG}}">{{SERVICE_FLAG_TEXT}}</span>{{#RECONNECT_NOTE}}<span class="reconnect-note" role="alert">{{RECONNECT_NOTE_TEXT}}</span>{{/RECONNECT_NOTE}}</span></div>
<p id="serviceMismatch" class="service-warn" role="status">{{SERVICE_MISMATCH_TEXT}}</p>
<div id="nodeLinks">
{{#LINKS}}<div id="linkSummary" class="link-summary">{{LINK_SUMMARY}}</div>
<ul class="links">
{{#LINK}}<li class="link-row" data-node="{{LINK_NODE}}" data-link="{{LINK_STATE}}"><span class="node">{{#LINK_NAMED}}{{LINK_NAME}} · {{/LINK_NAMED}}{{LINK_NODE}}</span>{{#LINK_RTT}}<span class="link-rtt">{{LINK_RTT_TEXT}}</span>{{/LINK_RTT}}<span class="link {{LINK_STATE}}">{{LINK_LABEL}}</span>{{#LINK_REASON}}<div class="link-reason">{{LINK_REASON_TEXT}}</div>{{/LINK_REASON}}{{#LINK_RTT_HINT}}<div class="link-hint">{{LINK_RTT_HINT_TEXT}}</div>{{/LINK_RTT_HINT}}</li>
{{/LINK}}
</ul>
{{/LINKS}}
</div>
{{#HISTORY}}<div class="history">
<h3>最近 24 小时</h3>
<div id="linkHistory">{{HISTORY_HTML:none}}</div>
</div>
{{/HISTORY}}
<div id="statusAnnounce" class="sr-only" role="status" aria-live="polite"></div>
{{#EXPIRE}}<div class="row expire"><span class="label">到期时间</span><span>{{EXPIRE_TIME}}</span>{{#EXPIRE_WARN}}<span class="expiry-warn {{EXPIRE_WARN_LEVEL}}">{{EXPIRE_WARN_TEXT}}</span>{{/EXPIRE_WARN}}</div>{{/EXPIRE}}
{{#NO_STORED_PASSWORD}}<p class="no-password">未保存密码，无法获取到期时间与访问地址；重新登录并勾选“保存账号密码”即可显示</p>{{/NO_STORED_PASSWORD}}
{{#ACCESS}}
<div id="access" class="access{{#ADDRESS_UNAVAILABLE}} unavailable{{/ADDRESS_UNAVAILABLE}}">
<div class="label">公网访问地址</div>
<p id="addressNote" class="address-note">{{ADDRESS_NOTE}}</p>
{{#ADDRESS}}<div class="address"><span class="address-label">{{ADDRESS_LABEL}}: </span><a class="address-link"{{#ADDRESS_LINKED}} data-href="{{ADDRESS_HREF}}"{{#ADDRESS_LIVE}} href="{{ADDRESS_HREF}}"{{/ADDRESS_LIVE}} target="_blank" rel="noopener noreferrer"{{/ADDRESS_LINKED}}>{{#ADDRESS_PIECE}}{{PIECE}}<wbr>{{/ADDRESS_PIECE}}</a><button type="button" class="copy" data-copy="{{ADDRESS_TEXT}}" aria-label="复制 {{ADDRESS_LABEL}} 地址">复制</button></div>
{{/ADDRESS}}
<span id="copyStatus" class="visually-hidden" role="status"></span>
</div>
{{/ACCESS}}
<button type="button" id="logsButton" class="btn light logs-open" aria-haspopup="dialog">📄 运行日志</button>
</section>
{{/LOGGED_IN}}
<section class="section">
<h2>登录账号</h2>
<form id="mainForm" method="post" action="{{PAGE_PATH}}">
<input type="hidden" name="action" value="">
{{#LOGGED_IN}}
<div class="account">
<div class="avatar" aria-hidden="true">{{USER_INITIAL}}</div>
<div>
<div class="account-name">{{USERNAME}}</div>
<div class="caption">账号已登录</div>
</div>
</div>
<label class="field" for="clientSelect">子客户端</label>
<select id="clientSelect" name="client_id">
{{#CLIENT}}<option value="{{CLIENT_ID}}"{{#CLIENT_SELECTED}} selected{{/CLIENT_SELECTED}}>客户端 {{CLIENT_ID}} - {{CLIENT_NAME}}</option>
{{/CLIENT}}
{{#STORED_CLIENT}}<option value="{{CONFIG_CLIENT_ID}}">客户端 {{CONFIG_CLIENT_ID}}</option>{{/STORED_CLIENT}}
</select>
<div class="checks">
<label><input type="checkbox" name="auto_start" value="1" data-setting{{#AUTO_START}} checked{{/AUTO_START}}> 开机自动启动</label>
<label><input type="checkbox" name="auto_daemon" value="1" data-setting{{#AUTO_DAEMON}} checked{{/AUTO_DAEMON}}> 进程守护</label>
<span id="settingsStatus" class="settings-status" role="status" aria-live="polite"></span>
</div>
<div class="btn-row">
<button type="button" class="btn grey" data-action="switch_account">切换账号</button>
<button type="button" id="stopButton" class="btn red" data-action="stop"{{#OWNER_STOPPED}} disabled title="连接已手动停止"{{/OWNER_STOPPED}}>停止连接</button>
</div>
<button type="button" id="startButton" class="btn green" data-action="start"{{#CONNECTED}} data-connected="true"{{/CONNECTED}}>连接</button>
{{/LOGGED_IN}}
{{#LOGGED_OUT}}
<button type="button" id="openLogin" class="btn">登录账号</button>
{{/LOGGED_OUT}}
</form>
</section>
{{#LOGGED_IN}}
<section class="section">
<h2>网络信息</h2>
<div class="grid">
<div class="item"><div class="label">内网IP</div><div class="value">{{PRIVATE_IPS}}</div>{{#PRIVATE_IPS_MISSING}}<div class="value-note">未检测到</div>{{/PRIVATE_IPS_MISSING}}</div>
<div class="item"><div class="label">公网IP</div><div class="value">{{PUBLIC_IP}}</div>{{#PUBLIC_IP_MISSING}}<div class="value-note">未检测到</div>{{/PUBLIC_IP_MISSING}}</div>
<div class="item"><div class="label">IPv6</div><div class="value">{{IPV6}}</div>{{#IPV6_MISSING}}<div class="value-note">未检测到</div>{{/IPV6_MISSING}}</div>
<div class="item"><div class="label">NAT类型</div><div class="value">{{NAT_TYPE}}</div>{{#NAT_TYPE_MISSING}}<div class="value-note">未检测到</div>{{/NAT_TYPE_MISSING}}{{#NAT_TYPE_GUESSED}}<div class="value-note">依据获取到公网 IP 推测，未实际探测</div>{{/NAT_TYPE_GUESSED}}</div>
<div class="item"><div class="label">P2P支持</div><div class="value">{{#P2P}}支持{{/P2P}}{{#NO_P2P}}暂不支持{{/NO_P2P}}</div></div>
<div class="item"><div class="label">最后上报</div><div class="value">{{REPORT_TIME}}</div>{{#REPORT_TIME_MISSING}}<div class="value-note">尚未上报</div>{{/REPORT_TIME_MISSING}}</div>
<div class="item"><div class="label">官网</div><div class="value"><a href="{{SITE_URL}}" target="_blank" rel="noopener noreferrer">{{SITE_HOST}}</a></div></div>
</div>
</section>
<section class="section">
<h2>连接时长</h2>
<div class="duration {{DURATION_STATE}}"><span aria-hidden="true">{{DURATION_ICON}}</span><span class="duration-label">{{DURATION_LABEL}}</span><span {{#COUNTING}}id="connectDuration" data-start="{{UP_SINCE}}" {{/COUNTING}}class="value">{{DURATION_VALUE}}</span></div>
</section>
{{! The alert settings belong to the NAS. Every form here posts like any
    action; the page script sends them in the background instead and shows
    the answer beside the form, so the owner stays where they typed. What
    was typed for a channel never comes back into the markup: the list
    shows each channel by its kind and the end of its address only. }}{{#ALERTS}}
<section id="alertSection" class="section alerts">
<h2>断线提醒</h2>
<h3 class="alert-head">提醒渠道</h3>
<div id="alertStatus" class="alert-status" role="status" aria-live="polite" tabindex="-1"></div>
{{#ALERT_NONE}}<p class="alert-empty">还没有提醒渠道，可在下方添加</p>{{/ALERT_NONE}}
{{#ALERT_LIST}}<ul class="alert-list">
{{#ALERT_CHANNEL}}<li class="alert-channel" data-id="{{ALERT_ID}}">
<div id="alertWhat-{{ALERT_ID}}" class="alert-what"><span class="alert-kind">{{ALERT_LABEL}}</span> <span class="alert-address">{{ALERT_ADDRESS}}</span>{{#ALERT_HAS_SECRET}} <span class="alert-flag">已设置签名</span>{{/ALERT_HAS_SECRET}}{{#ALERT_HAS_KEY}} <span class="alert-flag">已设置设备密钥</span>{{/ALERT_HAS_KEY}}</div>
<div class="alert-tools">
<form method="post" action="{{PAGE_PATH}}" data-alert="test" data-status="alertAnswer-{{ALERT_ID}}"><input type="hidden" name="action" value="alert_test"><input type="hidden" name="id" value="{{ALERT_ID}}"><button type="submit" class="btn-tool" aria-describedby="alertWhat-{{ALERT_ID}}">发送测试</button></form>
<form method="post" action="{{PAGE_PATH}}" data-alert="remove" data-status="alertStatus"><input type="hidden" name="action" value="alert_remove"><input type="hidden" name="id" value="{{ALERT_ID}}"><button type="submit" class="btn-tool alert-remove" aria-describedby="alertWhat-{{ALERT_ID}}">删除</button></form>
</div>
<div id="alertAnswer-{{ALERT_ID}}" class="alert-answer" role="status" aria-live="polite"></div>
</li>
{{/ALERT_CHANNEL}}</ul>
{{/ALERT_LIST}}
{{#ALERT_FULL}}<p class="alert-empty">已有 8 个提醒渠道，删除一个后才能再添加</p>{{/ALERT_FULL}}
{{#ALERT_ROOM}}<form id="alertAddForm" class="alert-add" method="post" action="{{PAGE_PATH}}" data-alert="add" data-status="alertAddStatus">
<input type="hidden" name="action" value="alert_add">
<label class="field" for="alertKind">添加渠道</label>
<select id="alertKind" name="kind">
{{#ALERT_KIND}}<option value="{{KIND_NAME}}" data-url-label="{{KIND_URL_LABEL}}" data-placeholder="{{KIND_PLACEHOLDER}}"{{#KIND_SELECTED}} selected{{/KIND_SELECTED}}>{{KIND_OPTION}}</option>
{{/ALERT_KIND}}</select>
<label id="alertUrlLabel" class="field" for="alertUrl">{{ALERT_URL_LABEL}}</label>
<input type="text" id="alertUrl" name="url" inputmode="url" autocomplete="off" autocapitalize="off" spellcheck="false" placeholder="{{ALERT_PLACEHOLDER}}" aria-describedby="alertUrlHint">
<p id="alertUrlHint" class="alert-hint">请用 https:// 地址；http:// 只能用于局域网或本机上的接收端</p>
<div class="alert-extra" data-kinds="bark"{{#ALERT_KEY_HIDDEN}} hidden{{/ALERT_KEY_HIDDEN}}><label class="field" for="alertDeviceKey">设备密钥</label><input type="password" id="alertDeviceKey" name="device_key" autocomplete="off"></div>
<div class="alert-extra" data-kinds="dingtalk feishu"{{#ALERT_SECRET_HIDDEN}} hidden{{/ALERT_SECRET_HIDDEN}}><label class="field" for="alertSecret">加签密钥（可选）</label><input type="password" id="alertSecret" name="secret" autocomplete="off" aria-describedby="alertSecretHint"><p id="alertSecretHint" class="alert-hint">机器人的安全设置选了“加签”时填写</p></div>
<div class="alert-submit"><button type="submit" class="btn">添加</button><span id="alertAddStatus" class="alert-form-status" role="status" aria-live="polite"></span></div>
</form>
{{/ALERT_ROOM}}
<form id="alertEventsForm" method="post" action="{{PAGE_PATH}}" data-alert="events" data-status="alertEventsStatus" novalidate>
<input type="hidden" name="action" value="alert_events">
<h3 class="alert-head">提醒哪些情况</h3>
<div class="checks alert-events">
{{#ALERT_EVENT}}{{#EVENT_PLAIN}}<label><input type="checkbox" name="event_{{EVENT_NAME}}" value="1"{{#EVENT_ON}} checked{{/EVENT_ON}}> {{EVENT_LABEL}}</label>
{{/EVENT_PLAIN}}{{#EVENT_MINUTES}}<div class="alert-minutes"><label><input type="checkbox" name="event_{{EVENT_NAME}}" value="1"{{#EVENT_ON}} checked{{/EVENT_ON}} aria-labelledby="alertDownLead alertDownMinutes alertDownTail"> <span id="alertDownLead">{{EVENT_LABEL}}</span></label><input type="number" id="alertDownMinutes" name="down_minutes" value="{{DOWN_MINUTES}}" min="1" max="1440" inputmode="numeric" aria-label="分钟数"><span id="alertDownTail">{{EVENT_LABEL_TAIL}}</span></div>
{{/EVENT_MINUTES}}{{/ALERT_EVENT}}</div>
<div class="alert-submit"><button type="submit" class="btn light">保存提醒设置</button><span id="alertEventsStatus" class="alert-form-status" role="status" aria-live="polite"></span></div>
</form>
<p class="alert-foot">提醒设置属于这台 NAS，切换账号不会清除</p>
</section>
{{/ALERTS}}
{{/LOGGED_IN}}
<div id="diagnoseModal" class="modal" role="dialog" aria-modal="true" aria-labelledby="diagnoseTitle"{{#DIAG_VERDICT}} aria-describedby="diagnoseVerdict"{{/DIAG_VERDICT}}>
<div class="modal-box">
<div class="modal-head"><span id="diagnoseTitle">🔍 网络自检</span><button type="button" class="close" aria-label="关闭" data-close="diagnose">×</button></div>
<div id="diagnoseResult" class="modal-body" tabindex="0" role="region" aria-label="检测结果">
{{#DIAG_VERDICT}}<p id="diagnoseVerdict" class="diag-verdict {{DIAG_VERDICT_TONE}}">{{DIAG_VERDICT_TEXT}}</p>
{{/DIAG_VERDICT}}{{#DIAG}}<div class="diag {{#DIAG_OK}}ok{{/DIAG_OK}}{{#DIAG_FAIL}}fail{{/DIAG_FAIL}}"><div>{{#DIAG_OK}}✅{{/DIAG_OK}}{{#DIAG_FAIL}}❌{{/DIAG_FAIL}} {{DIAG_NAME}}</div><div class="detail">{{DIAG_MESSAGE}} {{#DIAG_TIMED}}<span class="latency">{{DIAG_LATENCY}}</span>{{/DIAG_TIMED}}</div>{{#DIAG_HINT}}<div class="hint">{{DIAG_HINT_TEXT}}</div>{{/DIAG_HINT}}</div>
{{/DIAG}}
{{#NO_DIAG}}<div>正在检测网络...</div>{{/NO_DIAG}}
</div>
<div class="modal-foot diag-foot"><button type="button" id="diagnoseRerun" class="btn">重新检测</button>{{#DIAG_COPY}}<button type="button" id="diagnoseCopy" class="btn light">复制结果</button><pre id="diagnoseCopyText" hidden>{{DIAG_COPY_TEXT:pre_escape}}</pre>{{/DIAG_COPY}}<span id="diagnoseCopyStatus" class="visually-hidden" role="status"></span></div>
</div>
</div>
<div id="logsModal" class="modal" role="dialog" aria-modal="true" aria-labelledby="logsTitle">
<div class="modal-box logs-box">
<div class="modal-head"><span id="logsTitle">📄 运行日志</span><button type="button" class="close" aria-label="关闭" data-close="logs">×</button></div>
<div class="modal-body">
<div class="logs-tools"><button type="button" id="logsRefresh" class="btn light">刷新</button><a id="logsDownload" class="btn light" href="#" download>下载</a></div>
<div id="logsStatus" role="status" aria-live="polite"></div>
<div id="logsContent"></div>
</div>
</div>
</div>
<section class="section">
<h2>网络设置</h2>
<button type="button" id="dnsButton" class="btn dns">🌐 一键配置阿里云DNS，解决客户端无法连接问题</button>
</section>
<div class="footer">技术支持: <a href="{{SITE_URL}}" target="_blank" rel="noopener noreferrer">{{SITE_HOST}}</a></div>
</main>
<div id="loginModal" class="modal login-modal{{#LOGGED_OUT}} show{{/LOGGED_OUT}}" role="dialog" aria-modal="true" aria-labelledby="loginTitle">
<div class="modal-box">
<form id="loginForm" method="post" action="{{PAGE_PATH}}">
<input type="hidden" name="action" value="login">
<div class="login-head">
<div class="brand" aria-hidden="true">N</div>
<div>
<h2 id="loginTitle" class="login-title">登录 Quorvelan</h2>
<div class="login-sub">连接您的飞牛客户端</div>
</div>
{{#LOGGED_IN}}<button type="button" class="close" title="关闭" data-close="login">×</button>{{/LOGGED_IN}}
</div>
{{#MESSAGE}}<div class="msg {{MESSAGE_CLASS}}"{{#MESSAGE_ALERT}} role="alert"{{/MESSAGE_ALERT}}>{{MESSAGE_TEXT}}</div>{{/MESSAGE}}
<label class="field" for="username">用户名</label>
<input type="text" id="username" name="username" value="{{LOGIN_USERNAME}}" placeholder="请输入用户名" required autocomplete="username">
<label class="field" for="password">密码</label>
<input type="password" id="password" name="password" placeholder="请输入密码" required autocomplete="current-password">
<div class="checks">
<label><input type="checkbox" name="remember_password" value="1"{{#LOGIN_REMEMBER}} checked{{/LOGIN_REMEMBER}}> 保存账号密码</label>
<label><input type="checkbox" name="auto_start" value="1"{{#LOGIN_AUTO_START}} checked{{/LOGIN_AUTO_START}}> 开机自启动</label>
</div>
<ul class="points">
<li>全国多节点智能线路，远程访问更快更稳定</li>
<li>支持端口映射、域名转发与 IPv6 直连</li>
<li>断线自动重连，让飞牛 NAS 随时可达</li>
</ul>
<div class="login-actions">
{{#LOGGED_IN}}<button type="button" class="btn light" data-close="login">取消</button>{{/LOGGED_IN}}
<button type="submit" id="loginSubmit" class="btn">登录并连接</button>
</div>
<div class="login-site">官网：<a href="{{SITE_URL}}" target="_blank" rel="noopener noreferrer">{{SITE_HOST}}</a></div>
</form>
</div>
</div>
<script nonce="{{SCRIPT_NONCE}}">
var LOGIN_STARTED_KEY = 'quorvelan.fnos.loginStartedAt';

{{! The forms post to the bare script path: one posted back to
    "?action=diagnose" would open the self-check again on the next page and
    run it once more. The self-check stays on the path the page was opened
    at, with its leading slashes made one so that it names no other host. }}
var OWN_PATH = window.location.pathname.replace(/^\/+/, '/');

function isLoggedIn() {
  return document.body.getAttribute('data-logged-in') === 'true';
}

function doAction(name) {
  var form = document.getElementById('mainForm');
  form.elements.namedItem('action').value = name;
  form.submit();
}

// Actions that end the remote access ask first, as the DNS switch does;
// declining posts nothing.
var ACTION_CONFIRMATIONS = {
  switch_account: '确定要切换账号吗？\n\n切换账号会停止当前连接并清除已保存的账号、各节点的运行日志与连接记录',
  stop: '确定要停止连接吗？\n\n停止后所有节点断开，远程访问 NAS 将不可用，直到再次点击“连接”'
};

// A connect while a client runs restarts every client: the owner is asked
// first, as for a stop.
var RECONNECT_CONFIRMATION = '重新连接会中断当前连接，确定要重新连接吗？';

function runAction(name) {
  var question = ACTION_CONFIRMATIONS[name];
  var start = document.getElementById('startButton');
  if (name === 'start' && start && start.getAttribute('data-connected') === 'true') { question = RECONNECT_CONFIRMATION; }
  if (question && !window.confirm(question)) { return; }
  doAction(name);
}

// A ticked or unticked box is saved at once, posted like every action; the
// answer is the page, whose message says how it went. The box goes back to
// what is stored when the save did not happen.
function saveSettings(event) {
  var box = event.target;
  var status = document.getElementById('settingsStatus');
  var body = new URLSearchParams();
  body.set('action', 'save_settings');
  var boxes = document.querySelectorAll('#mainForm [data-setting]');
  for (var i = 0; i < boxes.length; i++) {
    if (boxes[i].checked) { body.set(boxes[i].name, boxes[i].value); }
  }
  status.className = 'settings-status';
  status.textContent = '正在保存…';
  fetch(OWN_PATH, { method: 'POST', credentials: 'same-origin', cache: 'no-store', body: body })
    .then(function (response) {
      if (!response.ok) { throw new Error(String(response.status)); }
      return response.text();
    })
    .then(function (text) {
      var answer = new DOMParser().parseFromString(text, 'text/html');
      var message = answer.querySelector('main .msg');
      if (!message || message.classList.contains('error')) { throw new Error(message ? message.textContent : ''); }
      status.textContent = message.textContent;
    })
    .catch(function (error) {
      box.checked = !box.checked;
      status.className = 'settings-status error';
      status.textContent = error && error.message && /[\u4e00-\u9fff]/.test(error.message) ? error.message : '保存失败，请重试';
    });
}

// The forms of "断线提醒" post in the background; the answer is the page,
// whose message goes beside the form. A channel added or removed brings the
// section's new markup with it. A refused add leaves what was typed in the
// fields (it is never sent back), so it can be corrected.
var ALERT_PENDING = { test: '正在发送…', add: '正在保存…', remove: '正在删除…', events: '正在保存…' };
var ALERT_REMOVE_CONFIRMATION = '确定要删除这个提醒渠道吗？\n\n删除后不再向它发送提醒';

function alertSay(id, text, failed) {
  var status = document.getElementById(id);
  if (!status) { return null; }
  status.classList.toggle('error', !!failed);
  status.textContent = text;
  return status;
}

function submitAlertForm(event) {
  var form = event.target;
  var kind = form.getAttribute && form.getAttribute('data-alert');
  if (!kind || !form.closest('#alertSection')) { return; }
  event.preventDefault();
  if (form.getAttribute('aria-busy') === 'true') { return; }
  if (kind === 'remove' && !window.confirm(ALERT_REMOVE_CONFIRMATION)) { return; }
  var statusId = form.getAttribute('data-status');
  var button = form.querySelector('button[type=submit]');
  form.setAttribute('aria-busy', 'true');
  if (button) { button.disabled = true; }
  alertSay(statusId, ALERT_PENDING[kind], false);
  var done = function () {
    form.removeAttribute('aria-busy');
    if (button) { button.disabled = false; }
  };
  fetch(OWN_PATH, { method: 'POST', credentials: 'same-origin', cache: 'no-store',
    body: new URLSearchParams(new FormData(form)) })
    .then(function (response) {
      if (!response.ok) { throw new Error(String(response.status)); }
      return response.text();
    })
    .then(function (text) {
      var answer = new DOMParser().parseFromString(text, 'text/html');
      var message = answer.querySelector('main .msg');
      var fresh = answer.getElementById('alertSection');
      if (!message || !fresh) { throw new Error(''); }
      var failed = message.classList.contains('error');
      done();
      if (!failed && (kind === 'add' || kind === 'remove')) {
        document.getElementById('alertSection').replaceWith(document.importNode(fresh, true));
        var said = alertSay(kind === 'add' ? 'alertAddStatus' : 'alertStatus', message.textContent, false);
        if (said) { said.setAttribute('tabindex', '-1'); said.focus(); }
        return;
      }
      alertSay(statusId, message.textContent, failed);
    })
    .catch(function () {
      done();
      alertSay(statusId, kind === 'test' ? '发送失败，请重试' : '保存失败，请重试', true);
    });
}

// Only the chosen kind's own fields show, and its address is named its way.
function chooseAlertKind(event) {
  var select = event.target;
  if (select.id !== 'alertKind') { return; }
  var option = select.options[select.selectedIndex];
  setText(document.getElementById('alertUrlLabel'), option.getAttribute('data-url-label'));
  document.getElementById('alertUrl').setAttribute('placeholder', option.getAttribute('data-placeholder'));
  var extras = document.querySelectorAll('#alertAddForm .alert-extra');
  for (var i = 0; i < extras.length; i++) {
    extras[i].hidden = extras[i].getAttribute('data-kinds').split(' ').indexOf(select.value) === -1;
  }
}

function configDNS() {
  if (window.confirm('确定要将系统DNS配置为阿里云DNS吗？\n\nDNS服务器：223.5.5.5、223.6.6.6')) {
    doAction('config_dns');
  }
}

function beginLogin(event) {
  var form = document.getElementById('loginForm');
  if (form.getAttribute('data-submitting') === 'true') {
    if (event) { event.preventDefault(); }
    return false;
  }
  form.setAttribute('data-submitting', 'true');
  form.setAttribute('aria-busy', 'true');
  try { window.sessionStorage.setItem(LOGIN_STARTED_KEY, String(Date.now())); } catch (e) {}
  document.documentElement.classList.add('login-pending');
  var button = document.getElementById('loginSubmit');
  button.disabled = true;
  button.textContent = '正在登录连接…';
  return true;
}

function resetLoginProgress() {
  document.documentElement.classList.remove('login-pending');
  document.documentElement.classList.remove('login-transition');
  var form = document.getElementById('loginForm');
  form.removeAttribute('data-submitting');
  form.removeAttribute('aria-busy');
  var button = document.getElementById('loginSubmit');
  button.disabled = false;
  button.textContent = '登录并连接';
}

function openLoginModal() {
  document.body.classList.add('login-open');
  document.getElementById('loginModal').classList.add('show');
  setTimeout(function () { document.getElementById('username').focus(); }, 50);
}

function closeLoginModal() {
  if (!isLoggedIn()) { return; }
  document.getElementById('loginModal').classList.remove('show');
  document.body.classList.remove('login-open');
}

function showDiagnose() {
  document.getElementById('diagnoseModal').classList.add('show');
  if (!document.querySelector('#diagnoseResult .diag')) {
    window.location.href = OWN_PATH + '?action=diagnose';
  }
}

function closeDiagnose() {
  document.getElementById('diagnoseModal').classList.remove('show');
  if (window.location.search.indexOf('diagnose') !== -1 && window.history && window.history.replaceState) {
    window.history.replaceState(null, '', OWN_PATH);
  }
}

// The self-check runs on the server while the page waits, so the dialog
// says so and the button cannot be pressed twice.
function rerunDiagnose() {
  document.getElementById('diagnoseResult').textContent = '正在检测网络...';
  document.getElementById('diagnoseRerun').disabled = true;
  var copy = document.getElementById('diagnoseCopy');
  if (copy) { copy.disabled = true; }
  window.location.replace(OWN_PATH + '?action=diagnose');
}

// The verdict and the lines as plain text, as the server wrote them with
// every secret masked. A copy by selection takes the focus away from the
// dialog, so it goes back to the button.
function copyDiagnose() {
  var button = this;
  var status = document.getElementById('diagnoseCopyStatus');
  var say = function (text) {
    button.focus();
    button.textContent = text;
    status.textContent = text;
    setTimeout(function () {
      button.textContent = '复制结果';
      status.textContent = '';
    }, 2000);
  };
  copyText(document.getElementById('diagnoseCopyText').textContent).then(function () { say('已复制'); },
    function () { say('复制失败'); });
}

// Every action is a POST to the page's own address; once its answer is
// shown, the history entry becomes a plain view of that address, so that a
// reload or a step back and forth cannot post the action again.
function forgetPostedAction() {
  if (document.body.getAttribute('data-answers-post') !== 'true') { return; }
  if (window.history && window.history.replaceState) { window.history.replaceState(null, '', OWN_PATH); }
}

// The badge's tone follows the node rows: "all", "some" or "none" up, and
// the line beside it. The server renders it; a refreshed status sets it
// through here.
function applyStatusTone(tone, note) {
  var badge = document.querySelector('.badge');
  if (!badge) { return; }
  badge.classList.remove('tone-some', 'tone-none');
  if (tone === 'some' || tone === 'none') { badge.classList.add('tone-' + tone); }
  var line = document.getElementById('statusNote');
  if (line) { line.textContent = note || ''; }
}

// The page may be served over plain HTTP on the local network, where the
// asynchronous clipboard is not offered (or a browser refuses it); a
// selected text field can still be copied.
function copyBySelection(text) {
  var field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.className = 'visually-hidden';
  document.body.appendChild(field);
  field.select();
  var copied = false;
  try { copied = document.execCommand('copy'); } catch (e) {}
  document.body.removeChild(field);
  return copied;
}

function copyText(text) {
  var bySelection = function () {
    if (!copyBySelection(text)) { throw new Error('copy refused'); }
  };
  if (navigator.clipboard && window.isSecureContext) {
    return navigator.clipboard.writeText(text).catch(bySelection);
  }
  return new Promise(function (resolve) { bySelection(); resolve(); });
}

function copyAddress() {
  var button = this;
  copyText(button.getAttribute('data-copy')).then(function () {
    button.textContent = '已复制';
    document.getElementById('copyStatus').textContent = '已复制';
    setTimeout(function () {
      button.textContent = '复制';
      document.getElementById('copyStatus').textContent = '';
    }, 2000);
  }, function () {});
}

{{! The log lines arrive as data and become text nodes only: a line that
    looks like markup stays text. }}
var LOGS_VIEW = OWN_PATH + '?view=logs';

function logSection(container, title, lines, emptyText) {
  var section = document.createElement('section');
  section.className = 'log-section';
  var heading = document.createElement('h3');
  heading.textContent = title;
  section.appendChild(heading);
  var list = document.createElement('ol');
  list.className = 'log-lines';
  list.tabIndex = 0;
  list.setAttribute('aria-label', title);
  if (!lines || lines.length === 0) {
    var none = document.createElement('li');
    none.className = 'log-empty';
    none.textContent = emptyText;
    list.appendChild(none);
  }
  for (var i = 0; lines && i < lines.length; i++) {
    var item = document.createElement('li');
    if (lines[i][0]) {
      var time = document.createElement('span');
      time.className = 'log-time';
      time.textContent = lines[i][0];
      item.appendChild(time);
    }
    item.appendChild(document.createTextNode(lines[i][1]));
    list.appendChild(item);
  }
  section.appendChild(list);
  container.appendChild(section);
  list.scrollTop = list.scrollHeight;
}

function loadLogs() {
  var status = document.getElementById('logsStatus');
  var content = document.getElementById('logsContent');
  status.textContent = '正在读取日志…';
  fetch(LOGS_VIEW, { credentials: 'same-origin', cache: 'no-store' }).then(function (response) {
    if (!response.ok) { throw new Error(String(response.status)); }
    return response.json();
  }).then(function (data) {
    content.textContent = '';
    var nodes = data.nodes || [];
    for (var i = 0; i < nodes.length; i++) {
      logSection(content, '节点 ' + nodes[i].node, nodes[i].lines, '暂无输出');
    }
    if (data.more > 0) {
      var more = document.createElement('p');
      more.className = 'log-more';
      more.textContent = '另有 ' + data.more + ' 个节点的日志未列出';
      content.appendChild(more);
    }
    logSection(content, '活动日志', data.activity, '暂无记录');
    status.textContent = nodes.length === 0 ? '尚无节点输出；下方为活动日志' : '';
  }).catch(function () {
    status.textContent = '日志读取失败，请点击刷新重试';
  });
}

function showLogs() {
  document.getElementById('logsDownload').setAttribute('href', LOGS_VIEW + '&download=1');
  document.getElementById('logsModal').classList.add('show');
  loadLogs();
}

function closeLogs() {
  document.getElementById('logsModal').classList.remove('show');
}

function formatConnectDuration(elapsed) {
  var total = Math.floor(elapsed);
  if (!(total > 0)) { total = 0; }
  var days = Math.floor(total / 86400);
  var hours = Math.floor((total % 86400) / 3600);
  var minutes = Math.floor((total % 3600) / 60);
  var parts = [];
  if (days > 0) { parts.push(days + '天'); }
  if (hours > 0 || days > 0) { parts.push(hours + '小时'); }
  parts.push(minutes + '分钟');
  parts.push((total % 60) + '秒');
  return parts.join(' ');
}

function updateConnectDuration() {
  var element = document.getElementById('connectDuration');
  if (!element) { return; }
  var start = parseInt(element.getAttribute('data-start'), 10);
  if (!(start > 0)) { return; }
  element.textContent = formatConnectDuration(Date.now() / 1000 - start);
}

function onEach(selector, type, handler) {
  var elements = document.querySelectorAll(selector);
  for (var i = 0; i < elements.length; i++) { elements[i].addEventListener(type, handler); }
}
onEach('[data-action]', 'click', function () { runAction(this.getAttribute('data-action')); });
onEach('[data-close="login"]', 'click', closeLoginModal);
onEach('[data-close="diagnose"]', 'click', closeDiagnose);
onEach('[data-close="logs"]', 'click', closeLogs);
onEach('#logsButton', 'click', showLogs);
onEach('#logsRefresh', 'click', loadLogs);
onEach('#openLogin', 'click', openLoginModal);
onEach('#dnsButton', 'click', configDNS);
onEach('#diagnoseButton', 'click', showDiagnose);
onEach('#diagnoseRerun', 'click', rerunDiagnose);
onEach('#diagnoseCopy', 'click', copyDiagnose);
onEach('.copy[data-copy]', 'click', copyAddress);
onEach('#mainForm [data-setting]', 'change', saveSettings);
document.addEventListener('submit', submitAlertForm);
document.addEventListener('change', chooseAlertKind);
document.getElementById('loginForm').addEventListener('submit', beginLogin);
document.getElementById('loginModal').addEventListener('click', function (event) {
  if (event.target === this) { closeLoginModal(); }
});
document.getElementById('diagnoseModal').addEventListener('click', function (event) {
  if (event.target === this) { closeDiagnose(); }
});
document.getElementById('logsModal').addEventListener('click', function (event) {
  if (event.target === this) { closeLogs(); }
});
window.addEventListener('pageshow', function (event) {
  if (event.persisted) { resetLoginProgress(); }
});

// Keyboard use of the dialogs, watched through their "show" class so that
// every way of opening and closing them is covered: focus moves into a
// dialog when it opens and Tab keeps it there, Escape closes it (the login
// dialog only where it can be closed at all), and focus goes back to where
// it was.
var DIALOG_IDS = ['logsModal', 'diagnoseModal', 'loginModal'];
var dialogOpeners = {};
// The self-check opens on the page its button loads, where nothing was
// focused to open it; its button is where the focus belongs afterwards.
var DIALOG_BUTTONS = { diagnoseModal: 'diagnoseButton' };

function dialogOpener(id) {
  var opener = dialogOpeners[id];
  if (opener && opener !== document.body && document.contains(opener)) { return opener; }
  return DIALOG_BUTTONS[id] ? document.getElementById(DIALOG_BUTTONS[id]) : null;
}

function shownDialog() {
  for (var i = 0; i < DIALOG_IDS.length; i++) {
    var dialog = document.getElementById(DIALOG_IDS[i]);
    if (dialog.classList.contains('show') && dialog.getClientRects().length > 0) { return dialog; }
  }
  return null;
}

function dialogFocusables(dialog) {
  var all = dialog.querySelectorAll('a[href], button, input, select, textarea, [tabindex]');
  return Array.prototype.filter.call(all, function (el) {
    return !el.disabled && el.type !== 'hidden' && el.tabIndex >= 0 && el.getClientRects().length > 0;
  });
}

DIALOG_IDS.forEach(function (id) {
  var dialog = document.getElementById(id);
  var wasShown = dialog.classList.contains('show');
  new MutationObserver(function () {
    var shown = dialog.classList.contains('show');
    if (shown === wasShown) { return; }
    wasShown = shown;
    if (shown) {
      dialogOpeners[id] = document.activeElement;
      var first = id === 'loginModal' ? document.getElementById('username') : dialog.querySelector('.close');
      if (first && !dialog.contains(document.activeElement)) { first.focus(); }
    } else {
      var opener = dialogOpener(id);
      dialogOpeners[id] = null;
      if (opener) { opener.focus(); }
    }
  }).observe(dialog, { attributes: true, attributeFilter: ['class'] });
});

document.addEventListener('keydown', function (event) {
  var dialog = shownDialog();
  if (!dialog) { return; }
  if (event.key === 'Escape') {
    if (dialog.id === 'diagnoseModal') {
      closeDiagnose();
    } else if (dialog.id === 'logsModal') {
      closeLogs();
    } else {
      closeLoginModal();
    }
    return;
  }
  if (event.key !== 'Tab') { return; }
  var items = dialogFocusables(dialog);
  if (items.length === 0) { return; }
  var first = items[0];
  var last = items[items.length - 1];
  var inside = dialog.contains(document.activeElement);
  if (event.shiftKey && (!inside || document.activeElement === first)) {
    last.focus();
    event.preventDefault();
  } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
    first.focus();
    event.preventDefault();
  }
});

// The bars of "最近 24 小时": a tap or the arrow keys choose a segment, and
// the line under its bar says its times and state, as its <title> says
// them to a mouse and a screen reader. A bar is one tab stop (the chosen
// segment, at first the present one). The status poll swaps the markup in
// whole; the choice is kept by node and segment start and found again in
// the new markup, the focus with it when the swap took it away.
var histChoice = null;

function histSegments(bar) {
  return Array.prototype.slice.call(bar.querySelectorAll('rect.seg')).sort(function (a, b) {
    return Number(a.getAttribute('data-s')) - Number(b.getAttribute('data-s'));
  });
}

function histNodeOf(bar) {
  var node = bar.parentNode.querySelector('.node');
  return node ? node.textContent : '';
}

function chooseHistSegment(seg, focus) {
  var bar = seg.closest('svg');
  var segs = histSegments(bar);
  for (var i = 0; i < segs.length; i++) {
    segs[i].setAttribute('tabindex', segs[i] === seg ? '0' : '-1');
    segs[i].classList.toggle('chosen', segs[i] === seg);
  }
  var title = seg.querySelector('title');
  setText(bar.parentNode.querySelector('.hist-detail'), title ? title.textContent : '');
  histChoice = { node: histNodeOf(bar), start: Number(seg.getAttribute('data-s')), focused: focus };
  if (focus && document.activeElement !== seg) { seg.focus(); }
}

// Outages are a few pixels wide on a phone: a tap near one takes it.
function histSegmentAt(bar, x) {
  var segs = bar.querySelectorAll('rect.seg');
  var best = null;
  var bestScore = Infinity;
  for (var i = 0; i < segs.length; i++) {
    var box = segs[i].getBoundingClientRect();
    var outage = segs[i].classList.contains('connecting') || segs[i].classList.contains('down');
    var slack = outage ? 12 : 0;
    var off = x < box.left ? box.left - x : (x > box.right ? x - box.right : 0);
    var score = off <= slack ? (outage ? 0 : 1000) + off : 100000 + off;
    if (score < bestScore) { best = segs[i]; bestScore = score; }
  }
  return best;
}

function prepareHistoryBars() {
  var holder = document.getElementById('linkHistory');
  var segs = holder.querySelectorAll('rect.seg');
  for (var i = 0; i < segs.length; i++) {
    segs[i].setAttribute('role', 'button');
    if (!segs[i].hasAttribute('tabindex')) { segs[i].setAttribute('tabindex', '-1'); }
  }
  if (!histChoice) { return; }
  var bars = holder.querySelectorAll('svg.hist-bar');
  for (var b = 0; b < bars.length; b++) {
    if (histNodeOf(bars[b]) !== histChoice.node) { continue; }
    // The nearest start: a segment still growing keeps its start, one the
    // bucketing redrew has moved a little.
    var list = histSegments(bars[b]);
    var found = null;
    for (var j = 0; j < list.length; j++) {
      var off = Math.abs(Number(list[j].getAttribute('data-s')) - histChoice.start);
      if (!found || off < found.off) { found = { seg: list[j], off: off }; }
    }
    var lost = !document.activeElement || document.activeElement === document.body;
    if (found) { chooseHistSegment(found.seg, histChoice.focused && lost); }
    return;
  }
  histChoice = null;
}

function initHistoryBars() {
  var holder = document.getElementById('linkHistory');
  if (!holder) { return; }
  prepareHistoryBars();
  new MutationObserver(prepareHistoryBars).observe(holder, { childList: true });
  holder.addEventListener('click', function (event) {
    var bar = event.target.closest ? event.target.closest('svg.hist-bar') : null;
    if (!bar) { return; }
    var seg = histSegmentAt(bar, event.clientX);
    if (seg) { chooseHistSegment(seg, true); }
  });
  holder.addEventListener('keydown', function (event) {
    var seg = event.target;
    if (!seg.classList || !seg.classList.contains('seg')) { return; }
    var segs = histSegments(seg.closest('svg'));
    var at = segs.indexOf(seg);
    var next = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: segs.length - 1 }[event.key];
    if (next === undefined) { return; }
    event.preventDefault();
    if (next >= 0 && next < segs.length) { chooseHistSegment(segs[next], true); }
  });
  holder.addEventListener('focusin', function (event) {
    if (event.target.classList && event.target.classList.contains('seg')) { chooseHistSegment(event.target, true); }
  });
  holder.addEventListener('focusout', function (event) {
    var seg = event.target;
    // A segment the swap removed lost its focus to the swap, not to the
    // owner: the new markup gets it back.
    Promise.resolve().then(function () {
      if (!seg.isConnected || !histChoice) { return; }
      var now = document.activeElement;
      if (!(now && now.classList && now.classList.contains('seg'))) { histChoice.focused = false; }
    });
  });
}

// The status section keeps itself current: every 5 s while the page is
// visible it reads the read-only status view and updates the badge, the
// node rows, the bars and the duration in place. Nothing it replaces can
// hold the focus but a segment of the bars, which their own script gives
// back (initHistoryBars). An answer that is not the view (a network failure, the
// NAS's own login page after its session ended) makes the section say that
// what it shows is stale, and the page asks again later, less often each
// time, until the view answers again.
var STATUS_POLL_MS = 5000;
var STATUS_RETRY_MS = [5000, 10000, 20000, 60000];
var statusTimer = null;
var statusPolling = false;
var statusFailures = 0;
var statusUpdatedAt = new Date();
// The tag of the last status answer shown: a poll that finds nothing
// changed is answered 304 with no body, and the page keeps what it shows.
var statusTag = null;
var lastHistoryMarkup = null;

function setText(element, text) {
  if (element && element.textContent !== text) { element.textContent = text; }
}

function clockText(date) {
  var pad = function (n) { return (n < 10 ? '0' : '') + n; };
  return pad(date.getHours()) + ':' + pad(date.getMinutes()) + ':' + pad(date.getSeconds());
}

function renderNodeRows(data) {
  var holder = document.getElementById('nodeLinks');
  if (!holder) { return; }
  var summary = holder.querySelector('.link-summary');
  if (!data.nodes.length) {
    while (holder.firstChild) { holder.removeChild(holder.firstChild); }
    return;
  }
  if (!summary) {
    while (holder.firstChild) { holder.removeChild(holder.firstChild); }
    summary = document.createElement('div');
    summary.className = 'link-summary';
    holder.appendChild(summary);
    var created = document.createElement('ul');
    created.className = 'links';
    holder.appendChild(created);
  }
  setText(summary, data.linkSummary);
  var list = holder.querySelector('ul.links');
  var rows = list.querySelectorAll('li.link-row');
  for (var i = 0; i < data.nodes.length; i++) {
    var node = data.nodes[i];
    var row = rows[i];
    if (!row) {
      row = document.createElement('li');
      row.className = 'link-row';
      row.appendChild(document.createElement('span')).className = 'node';
      row.appendChild(document.createElement('span'));
      list.appendChild(row);
    }
    if (row.getAttribute('data-node') !== node.node) { row.setAttribute('data-node', node.node); }
    if (row.getAttribute('data-link') !== node.link) { row.setAttribute('data-link', node.link); }
    setText(row.querySelector('.node'), node.name ? node.name + ' · ' + node.node : node.node);
    var state = row.querySelector('span.link');
    if (state.className !== 'link ' + node.link) { state.className = 'link ' + node.link; }
    setText(state, node.label);
    var rtt = row.querySelector('.link-rtt');
    if (node.rttText && !rtt) {
      rtt = row.insertBefore(document.createElement('span'), state);
      rtt.className = 'link-rtt';
    }
    if (rtt && !node.rttText) { row.removeChild(rtt); } else { setText(rtt, node.rttText); }
    var reason = row.querySelector('.link-reason');
    if (node.reason && !reason) {
      reason = row.insertBefore(document.createElement('div'), row.querySelector('.link-hint'));
      reason.className = 'link-reason';
    }
    if (reason && !node.reason) { row.removeChild(reason); } else { setText(reason, node.reason); }
    var hint = row.querySelector('.link-hint');
    if (node.rttHint && !hint) {
      hint = row.appendChild(document.createElement('div'));
      hint.className = 'link-hint';
    }
    if (hint && !node.rttHint) { row.removeChild(hint); } else { setText(hint, node.rttHint); }
  }
  for (var j = data.nodes.length; j < rows.length; j++) { list.removeChild(rows[j]); }
}

// The duration box: counting from data.upSince while a node is up, a fixed
// text otherwise (how long ago the tunnel went down or was stopped).
function renderDuration(data) {
  var box = document.querySelector('.duration');
  if (!box) { return; }
  var state = data.presence === 'up' ? 'on' : (data.presence || (data.connected ? 'on' : 'off'));
  var value = box.querySelector('.value');
  if (box.className !== 'duration ' + state) {
    box.className = 'duration ' + state;
    setText(box.firstElementChild, data.durationIcon);
  }
  setText(box.querySelector('.duration-label'), data.durationLabel);
  if (state === 'on') {
    value.id = 'connectDuration';
    value.setAttribute('data-start', String(data.upSince));
    updateConnectDuration();
  } else {
    value.removeAttribute('id');
    value.removeAttribute('data-start');
    setText(value, data.durationValue);
  }
}

// The public addresses work only while a node is up: otherwise they are no
// links, and a line says why.
function renderAddresses(data) {
  var box = document.getElementById('access');
  if (!box) { return; }
  box.classList.toggle('unavailable', !!data.addressNote);
  setText(document.getElementById('addressNote'), data.addressNote || '');
  var links = box.querySelectorAll('a.address-link[data-href]');
  for (var i = 0; i < links.length; i++) {
    if (data.addressNote) {
      links[i].removeAttribute('href');
    } else if (links[i].getAttribute('href') !== links[i].getAttribute('data-href')) {
      links[i].setAttribute('href', links[i].getAttribute('data-href'));
    }
  }
}

// What the service says of the sub-client's connection, beside the badge,
// and the sentence under it while that and the nodes disagree.
function renderServiceView(data) {
  var flag = document.getElementById('serviceFlag');
  if (flag) {
    setText(flag, data.serviceText || '');
    if (flag.getAttribute('data-flag') !== (data.serviceFlag || '')) { flag.setAttribute('data-flag', data.serviceFlag || ''); }
  }
  setText(document.getElementById('serviceMismatch'), data.serviceMismatch || '');
}

function renderButtons(data) {
  var stop = document.getElementById('stopButton');
  if (stop) {
    var stopped = data.presence === 'stopped';
    stop.disabled = stopped;
    if (stopped) { stop.title = '连接已手动停止'; } else { stop.removeAttribute('title'); }
  }
  var start = document.getElementById('startButton');
  if (start) {
    if (data.connected) { start.setAttribute('data-connected', 'true'); } else { start.removeAttribute('data-connected'); }
  }
}

function applyStatus(data) {
  var badge = document.querySelector('.badge');
  if (badge) {
    setText(badge, data.badge || data.status);
    badge.classList.toggle('on', data.connected);
    badge.classList.toggle('off', !data.connected);
    badge.classList.toggle('stopped', data.presence === 'stopped');
    applyStatusTone(data.tone, data.statusNote);
    var note = badge.parentNode.querySelector('.reconnect-note');
    if (data.note && !note) {
      note = badge.parentNode.appendChild(document.createElement('span'));
      note.className = 'reconnect-note';
      note.setAttribute('role', 'alert');
    }
    if (note && !data.note) { note.parentNode.removeChild(note); } else { setText(note, data.note); }
  }
  var before = document.querySelector('#nodeLinks .link-summary');
  var beforeText = before ? before.textContent : '';
  renderNodeRows(data);
  if (data.linkSummary && data.linkSummary !== beforeText) {
    setText(document.getElementById('statusAnnounce'), data.linkSummary);
  }
  // The program made and escaped this markup (as for the page itself); it
  // is swapped only when it changed, the browser's own serialisation of
  // the bars being no match for the program's.
  var history = document.getElementById('linkHistory');
  if (history && data.history !== lastHistoryMarkup) {
    history.innerHTML = data.history;
    lastHistoryMarkup = data.history;
  }
  renderDuration(data);
  renderAddresses(data);
  renderServiceView(data);
  renderButtons(data);
}

// What the section shows may no longer be so: the badge says it does not
// know, the rows and the duration are dimmed, and the line beside the badge
// says since when nothing new came.
function markStale(stale) {
  var section = document.getElementById('statusSection');
  if (section) { section.classList.toggle('stale', stale); }
  var badge = document.querySelector('.badge');
  if (badge) {
    if (stale && !badge.hasAttribute('data-fresh')) { badge.setAttribute('data-fresh', badge.textContent); }
    if (stale) {
      setText(badge, '状态未知');
    } else if (badge.hasAttribute('data-fresh')) {
      if (badge.textContent === '状态未知') { setText(badge, badge.getAttribute('data-fresh')); }
      badge.removeAttribute('data-fresh');
    }
    badge.classList.toggle('unknown', stale);
  }
  setText(document.getElementById('statusStale'),
    stale ? '最后更新 ' + clockText(statusUpdatedAt) + '，正在重试' : '');
}

function statusFailed() {
  statusFailures += 1;
  markStale(true);
  scheduleStatus();
}

function scheduleStatus() {
  if (statusTimer !== null || document.hidden) { return; }
  var delay = statusFailures === 0 ? STATUS_POLL_MS
    : STATUS_RETRY_MS[Math.min(statusFailures, STATUS_RETRY_MS.length) - 1];
  statusTimer = setTimeout(function () { statusTimer = null; pollStatus(); }, delay);
}

// data: the view's answer, or null when it said nothing changed.
function statusAnswered(data, tag) {
  statusPolling = false;
  statusFailures = 0;
  statusUpdatedAt = new Date();
  markStale(false);
  if (data !== null) {
    applyStatus(data);
    statusTag = tag;
  }
  scheduleStatus();
}

function pollStatus() {
  if (statusPolling || document.hidden) { return; }
  statusPolling = true;
  var headers = { 'Accept': 'application/json' };
  if (statusTag !== null) { headers['If-None-Match'] = statusTag; }
  var tag = null;
  fetch(OWN_PATH + '?view=status', { credentials: 'same-origin', cache: 'no-store', redirect: 'error',
    headers: headers })
    .then(function (response) {
      // Nothing changed since the answer shown: as fresh as a full one.
      if (response.status === 304 && statusTag !== null) { return null; }
      var type = response.headers.get('Content-Type') || '';
      if (!response.ok || type.indexOf('application/json') !== 0) { throw new Error('not the status view'); }
      tag = response.headers.get('ETag');
      return response.json();
    })
    .then(function (data) {
      if (data !== null && (!data || data.view !== 'status' || data.loggedIn !== true)) {
        throw new Error('not the status view');
      }
      statusAnswered(data, tag);
    })
    .catch(function () {
      statusPolling = false;
      statusFailed();
    });
}

function startStatusPolling() {
  if (!isLoggedIn() || !document.getElementById('linkHistory')) { return; }
  document.addEventListener('visibilitychange', function () {
    if (document.hidden) {
      if (statusTimer !== null) { clearTimeout(statusTimer); statusTimer = null; }
    } else {
      pollStatus();
    }
  });
  scheduleStatus();
}

function onPageLoaded() {
  forgetPostedAction();
  if (!isLoggedIn()) { openLoginModal(); }
  if (window.location.search.indexOf('diagnose') !== -1) { showDiagnose(); }
  updateConnectDuration();
  setInterval(updateConnectDuration, 1000);
  var remaining = window.quorvelanLoginRemaining || 0;
  if (remaining > 0) { setTimeout(resetLoginProgress, remaining); }
  initHistoryBars();
  startStatusPolling();
}
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', onPageLoaded);
} else {
  onPageLoaded();
}
</script>
</body>
</html>
