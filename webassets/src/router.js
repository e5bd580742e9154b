import Vue from 'vue';
import Router from 'vue-router';
import Login from './views/Login.vue';
import Home from './views/Home.vue';
import Vaku from './views/Vaku.vue';
import Watch from './views/Watch.vue';
import { decide } from './lib/guard.js';
import { handOver } from './lib/handover.js';
import { isLoggedIn } from './lib/session.js';

Vue.use(Router);

const router = new Router({
  routes: [
    { path: '/login', name: 'Login', component: Login },
    { path: '/', name: 'Home', component: Home },
    { path: '/vaku', name: 'Vaku', component: Vaku },
    { path: '/watch', name: 'Watch', component: Watch },
  ],
});

router.beforeEach((to, from, next) => {
  const d = decide(to, isLoggedIn());
  if (d.next) return next();
  if (d.credentials) handOver(d.redirect.query.devid, d.credentials);
  next(Object.assign({}, d.redirect, d.replace ? { replace: true } : {}));
});

export default router;
