// The one routine that builds protocol messages, and their decoding, over the generated codec.
import Pbf from 'pbf';

export const VERSION = 2;

function isEmpty(value) {
  if (value === undefined || value === null || value === 0 || value === '' || value === false) return true;
  if (Array.isArray(value) || ArrayBuffer.isView(value)) return value.length === 0;
  if (typeof value === 'object') return Object.keys(value).length === 0;
  return false;
}

export function makeCodec(schema) {
  const message = schema.vaku_message;
  return {
    Type: message.Type,
    LoginCode: message.LoginCode,
    FileCode: message.FileCode,
    // Zero and empty fields are left out, as proto3 prescribes (the generated writer keeps empty bytes).
    encode(typeName, fields = {}) {
      if (!(typeName in message.Type)) throw new Error(`unknown message type ${typeName}`);
      const record = { version: VERSION, type: message.Type[typeName] };
      for (const [name, value] of Object.entries(fields)) {
        if (!isEmpty(value)) record[name] = value;
      }
      const pbf = new Pbf();
      message.write(record, pbf);
      return pbf.finish();
    },
    decode(bytes) {
      return message.read(new Pbf(bytes));
    },
  };
}
