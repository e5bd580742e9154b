// The browser's codec of vaku_message, generated from vaku.proto at build time.
import schema from 'vaku-codec';
import { makeCodec } from './codec.js';

export default makeCodec(schema);
