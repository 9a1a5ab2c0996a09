// Sends one span through the OpenTelemetry JavaScript SDK's own OTLP/HTTP
// protobuf exporter, for comparison with ours:
//   node otel_js_export.mjs <traces URL>
import { BasicTracerProvider, SimpleSpanProcessor } from '@opentelemetry/sdk-trace-base';
import { OTLPTraceExporter } from '@opentelemetry/exporter-trace-otlp-proto';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { SpanStatusCode } from '@opentelemetry/api';

const exporter = new OTLPTraceExporter({ url: process.argv[2] });
const provider = new BasicTracerProvider({
  resource: resourceFromAttributes({ 'service.name': 'svc', 'service.version': '9.9' }),
  spanProcessors: [new SimpleSpanProcessor(exporter)],
});
const tracer = provider.getTracer('tarnwickd');
const span = tracer.startSpan('tool.call');
span.setAttribute('tool.name', 'probe');
span.setAttribute('tool.id', 7);
span.addEvent('exception', { 'exception.message': 'boom' });
span.setStatus({ code: SpanStatusCode.ERROR, message: 'boom' });
span.end();
await provider.shutdown();
