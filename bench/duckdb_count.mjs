// Counts the lines of a JSON Lines file that meet a SQL condition, with
// DuckDB's read_ndjson_auto, as an analytics engine on every core it is given.
//   node duckdb_count.mjs FILE 'WHERE-CLAUSE'
import { DuckDBInstance } from '@duckdb/node-api';
const [file, condition] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
const reader = await connection.runAndReadAll(
  `SELECT count(*) FROM read_ndjson_auto('${file}') WHERE ${condition}`);
console.log(String(reader.getRows()[0][0]));
