// Builds the browser application into the layout the server's archive expects:
// index.html at the root and hashed files under static/, referenced by absolute paths.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import webpack from 'webpack';
import HtmlWebpackPlugin from 'html-webpack-plugin';
import MiniCssExtractPlugin from 'mini-css-extract-plugin';
import TerserPlugin from 'terser-webpack-plugin';
import vueLoader from 'vue-loader';
import { generateCodec } from './tools/gen-codec.js';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));

// vue-template-compiler 2.5 opens a MessageChannel when it loads under Node 15+, and that open
// port keeps the build process alive after webpack is done; load it once without one.
{
  const { MessageChannel } = globalThis;
  delete globalThis.MessageChannel;
  require('vue-template-compiler');
  globalThis.MessageChannel = MessageChannel;
}

export default (env = {}) => {
  const outDir = path.resolve(env.outDir || path.join(here, 'dist'));
  const genDir = path.resolve(env.genDir || path.join(here, 'node_modules', '.cache', 'vaku-codec'));
  const codec = generateCodec(path.join(here, '..', 'src', 'vaku', 'vaku.proto'), genDir);

  return {
    mode: 'production',
    context: here,
    entry: { app: './src/main.js' },
    output: {
      path: outDir,
      publicPath: '/',
      filename: 'static/js/[name].[contenthash:8].js',
      clean: true,
    },
    devtool: false,
    resolve: {
      extensions: ['.js', '.vue'],
      alias: { 'vaku-codec$': codec },
      // readable-stream (under simple-websocket) expects these Node modules
      fallback: { events: require.resolve('events/'), buffer: require.resolve('buffer/') },
    },
    module: {
      rules: [
        { test: /\.m?js$/, resolve: { fullySpecified: false } },
        { test: /\.vue$/, loader: 'vue-loader' },
        {
          test: /\.css$/,
          use: [{ loader: MiniCssExtractPlugin.loader, options: { publicPath: '/' } }, 'css-loader'],
        },
        {
          test: /\.(woff2?|ttf|eot)(\?.*)?$/,
          type: 'asset/resource',
          generator: { filename: 'static/fonts/[name].[contenthash:8][ext]' },
        },
        {
          test: /\.(svg|png|gif|jpe?g)(\?.*)?$/,
          type: 'asset/resource',
          generator: { filename: 'static/img/[name].[contenthash:8][ext]' },
        },
      ],
    },
    optimization: {
      runtimeChunk: { name: 'manifest' },
      splitChunks: {
        cacheGroups: {
          // library scripts only: library styles stay in the one app style sheet
          vendor: {
            name: 'vendor',
            chunks: 'all',
            test: (module) => /[\\/]node_modules[\\/]/.test(module.resource || '') && module.type.startsWith('javascript'),
            enforce: true,
          },
        },
      },
      minimizer: [new TerserPlugin({ extractComments: false })],
    },
    performance: { hints: false },
    // vue-loader 15 imports a default from every extracted <style> block, which has none; harmless
    ignoreWarnings: [{ message: /export 'default' \(imported as 'style\d+'\) was not found/ }],
    stats: 'errors-warnings',
    plugins: [
      new vueLoader.VueLoaderPlugin(),
      new MiniCssExtractPlugin({ filename: 'static/css/[name].[contenthash:8].css' }),
      new HtmlWebpackPlugin({
        template: './index.html',
        inject: 'body',
        scriptLoading: 'blocking',
        minify: { collapseWhitespace: true, removeComments: true },
      }),
      new webpack.ProvidePlugin({ process: 'process/browser.js', Buffer: ['buffer', 'Buffer'] }),
    ],
  };
};
