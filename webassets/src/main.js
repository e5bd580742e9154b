import assign from 'core-js/library/fn/object/assign';
import Vue from 'vue';
import VueI18n from 'vue-i18n';
import iView from 'iview';
import kitEnglish from 'iview/dist/locale/en-US';
import kitChinese from 'iview/dist/locale/zh-CN';
import 'iview/dist/styles/iview.css';
import { VueContext } from 'vue-context';
import 'vue-context/dist/css/vue-context.css';
import axios from 'axios';
import VueAxios from 'vue-axios';

import { messages, chooseLanguage, kitTable } from './lib/messages.js';
import router from './router.js';
import App from './App.vue';
import './styles.css';

Vue.use(VueI18n);
Vue.use(VueAxios, axios);

// The kit's own texts (empty tables and the like) join the application's tables.
const i18n = new VueI18n({
  locale: chooseLanguage(navigator.language),
  fallbackLocale: 'en-US',
  messages: {
    'en-US': assign({}, kitTable(kitEnglish), messages['en-US']),
    'zh-CN': assign({}, kitTable(kitChinese), messages['zh-CN']),
  },
});
Vue.use(iView, { i18n: (key, value) => i18n.t(key, value) });
Vue.component('VueContext', VueContext);

new Vue({ router, i18n, render: (h) => h(App) }).$mount('#app');
