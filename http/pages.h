#ifndef VOLO_HTTP_PAGES_H_
#define VOLO_HTTP_PAGES_H_
#endif
