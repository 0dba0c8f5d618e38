{{%AUTOESCAPE context="HTML"}}{{! Every place a page variable can stand, for the translation's test. }}
<!DOCTYPE html>
<html lang="{{LANG}}">
<head><title>{{TITLE}}</title>
<style>
.a{color:{{COLOR}}}

</style>
<script nonce="{{NONCE}}">
var text = '{{JS_TEXT}}';
var other = "{{JS_TEXT}}";
var count = {{JS_NUMBER}};
var url = '{{JS_URL}}';
</script>
</head>
<body class={{UNQUOTED}} data-x='{{SINGLE}}'>
<a href="{{LINK}}" title="{{LINK}}">{{LINK}}</a>
<a href="/path?q={{QUERY}}&amp;r=1">query</a>
<img src="{{LINK}}" alt="">
<div style="color:{{COLOR}}">{{TEXT}}</div>
<p onclick="go('{{JS_TEXT}}')">handler</p>
<pre>{{TEXT:p}}</pre>
{{TRUSTED:none}}
{{#ROW}}<li data-i="{{ROW_ID}}">{{ROW_TEXT}} of {{TITLE}}{{#ROW_MARK}} *{{/ROW_MARK}}{{#OUTER}} outer{{/OUTER}}</li>
{{/ROW}}{{#OUTER}}<b>{{TEXT}}</b>{{BI_SPACE}}{{/OUTER}}{{#HIDDEN}}never{{/HIDDEN}}{{MISSING}}
</body>
</html>
